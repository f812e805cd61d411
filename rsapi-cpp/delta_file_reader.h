// The patch reader: applies a delta to a basis file and hands the new file's bytes to the
// reader's handlers (new file, MD4, signature); on request it also writes a reverse delta,
// which rebuilds the basis from the new file.
#pragma once
#include <cstdint>
#include <vector>

#include "rsapi.h"

struct PatchCommand {
  uint64_t start = 0;
  uint64_t length = 0;
  bool is_literal = false;
};

struct Block {
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t new_start = 0;
};

// Keeps `list` sorted by start and free of overlaps; of two blocks over one region the longer
// stays (with equal lengths, the one that comes first).
void insertSameBlock(std::vector<Block>& list, const Block& block);

struct DeltaFileReaderImpl;

class DeltaFileReader : public FileReader {
 public:
  DeltaFileReader();
  ~DeltaFileReader() override;

  void setFile(const ustring& patch_path, const ustring& basis_path);
  void setNewFile(const ustring& path) { setCopyHandler(path); }
  void setHashString(ustring& result) { setMD4HashHandler(result); }
  void setSignature(const ustring& path, uint32_t block_size, uint32_t hash_size) {
    setSignatureHandler(path, block_size, hash_size);
  }
  void setReverseDeltaFile(const ustring& path);
  int readFile() override;

 private:
  int validateInput();
  int readPatchCommand(PatchCommand& command);
  int doPatchCommand(const PatchCommand& command, uint8_t* buffer, uint32_t buffer_length);
  int doReversePatch(const std::vector<PatchCommand>& commands, uint8_t* buffer, uint32_t buffer_length);
  int writeHeader();
  int writeLiteralCommand(uint64_t start, uint64_t length, uint8_t* buffer, uint32_t buffer_length);
  int writeCopyCommand(uint64_t start, uint64_t length);
  int writeEndCommand();

  DeltaFileReaderImpl* impl;
};
