/*
 * Rebuilds a new file from a basis file and a delta. readFile opens the inputs, then takes one
 * command at a time and passes its bytes, literals from the patch or ranges of the basis, in
 * chunks to the handlers through update and wait. When a reverse delta is wanted, the applied
 * commands are kept and then turned round: ranges copied from the basis become copies out of the
 * new file, and the rest of the basis goes in as literals. The paths must be set before readFile
 * runs.
 */
#include "delta_file_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

struct DeltaFileReaderImpl {
  ustring patch_file;
  ustring basis_file;
  ustring rpatch_file;
  fd_t patch_fd;
  fd_bio_t patch_bio;
  uint64_t patch_offset = 0;
  fd_t basis_fd;
  fd_t rpatch_fd;
  fd_bio_t rpatch_bio;
};

static uint64_t EndOf(const Block& b) { return b.start + b.length; }

// Inserts the block, then settles overlaps pair by pair from left to right, starting with the left
// neighbour if it reaches into the new block. The list must already be free of overlaps;
// doReversePatch relies on the result when it takes b.start - v as the length of a gap.
void insertSameBlock(std::vector<Block>& list, const Block& block) {
  // Among blocks with the same start the new one goes in front, so it counts as the first when the
  // lengths are equal.
  auto pos = std::lower_bound(list.begin(), list.end(), block.start,
                              [](const Block& b, uint64_t start) { return b.start < start; });
  auto at = list.insert(pos, block);
  size_t i = static_cast<size_t>(at - list.begin());
  size_t first = i, second = i + 1;
  if (i > 0 && list[i].start < EndOf(list[i - 1])) {
    first = i - 1;
    second = i;
  }
  while (second < list.size() && list[second].start < EndOf(list[first])) {
    Block& f = list[first];
    Block& s = list[second];
    // One block lies within the other. The first entry survives, but takes over length and
    // new_start when the second is longer, which can happen here only if both start at the same
    // place.
    if (f.start == s.start || EndOf(s) <= EndOf(f)) {
      if (s.length > f.length) {
        f.length = s.length;
        f.new_start = s.new_start;
      }
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(second));
    } else {
      // A partial overlap is cut from the shorter block. With f = [0, 100) and s = [80, 130) at
      // new_start 300, d is 20 and s becomes [100, 130) at 320; were s 150 long, f would shrink to
      // [0, 80) instead.
      uint64_t d = EndOf(f) - s.start;
      if (s.length > f.length) {
        f.length -= d;
      } else {
        s.start += d;
        s.new_start += d;
        s.length -= d;
      }
      first = second;
      second = second + 1;
    }
  }
}

DeltaFileReader::DeltaFileReader() : impl(new DeltaFileReaderImpl) {}

DeltaFileReader::~DeltaFileReader() {
  fd_close(impl->patch_fd);
  fd_close(impl->basis_fd);
  fd_close(impl->rpatch_fd);
  delete impl;
}

void DeltaFileReader::setFile(const ustring& patch_path, const ustring& basis_path) {
  impl->patch_file = patch_path;
  impl->basis_file = basis_path;
}

void DeltaFileReader::setReverseDeltaFile(const ustring& path) { impl->rpatch_file = path; }

int DeltaFileReader::validateInput() {
  if (fd_open_read(impl->patch_file, impl->patch_fd) != 0 || fd_open_read(impl->basis_file, impl->basis_fd) != 0) {
    API_DIAG("fd_open_read: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  if (fd_bio_load(impl->patch_bio, impl->patch_fd, kBioCapacity) != 0) return ERROR_SYSTEM_CALL;
  uint8_t magic[4];
  if (fd_bio_read(impl->patch_bio, magic, 4) != 0) {
    API_DIAG("fd_bio_read<int>: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  uint32_t v = static_cast<uint32_t>(RSConstant::getBE(magic, 4));
  if (v != RSConstant::MAGIC_DELTA_VALUE) {
    API_DIAG("invalid patch file (%x)", v);
    return ERROR_FILE_FORMAT;
  }
  // Offsets count from the first command, after the four magic bytes.
  impl->patch_offset = 0;
  return 0;
}

// Returns 1 for a command to apply and 0 at the end command. Error codes have to be negative,
// because readFile stops on got <= 0 and takes that value as its result.
int DeltaFileReader::readPatchCommand(PatchCommand& command) {
  uint8_t op;
  if (fd_bio_read(impl->patch_bio, &op, 1) != 0) {
    API_DIAG("expect command byte");
    return ERROR_SYSTEM_CALL;
  }
  impl->patch_offset += 1;
  const RSConstant::CmdInfo& info = RSConstant::getInfo(op);
  uint64_t p1 = 0, p2 = 0;
  uint8_t bytes[8];
  if (info.len_1) {
    if (fd_bio_read(impl->patch_bio, bytes, info.len_1) != 0) {
      API_DIAG("expect parameter 1 with %u bytes", static_cast<unsigned>(info.len_1));
      return ERROR_SYSTEM_CALL;
    }
    p1 = RSConstant::getBE(bytes, info.len_1);
    impl->patch_offset += info.len_1;
  }
  if (info.len_2) {
    if (fd_bio_read(impl->patch_bio, bytes, info.len_2) != 0) {
      API_DIAG("expect parameter 2 with %u bytes", static_cast<unsigned>(info.len_2));
      return ERROR_SYSTEM_CALL;
    }
    p2 = RSConstant::getBE(bytes, info.len_2);
    impl->patch_offset += info.len_2;
  }
  switch (info.type) {
    case RSConstant::CMD_END:
      return 0;
    case RSConstant::CMD_LITERAL:
      command.is_literal = true;
      command.start = impl->patch_offset;
      // Opcodes 1 to 0x40 are themselves the length, so 0x05 announces five literal bytes; 0x42
      // has immediate 0 and takes the length from a two-byte operand.
      command.length = info.immediate ? info.immediate : p1;
      return 1;
    case RSConstant::CMD_COPY:
      command.is_literal = false;
      command.start = p1;
      command.length = p2;
      return 1;
    default:
      API_DIAG("unexpected kind: %u", static_cast<unsigned>(info.type));
      return ERROR_FILE_FORMAT;
  }
}

// Must directly follow the readPatchCommand that filled the command: literal bytes are read from
// wherever the patch buffer stands, and only a copy seeks. A zero length passes nothing on;
// buffer_length must be above zero or the loop would not advance.
int DeltaFileReader::doPatchCommand(const PatchCommand& command, uint8_t* buffer, uint32_t buffer_length) {
  if (!command.is_literal && fd_seek(impl->basis_fd, command.start) != 0) {
    API_DIAG("fd_seek: Error Code %d", static_cast<int>(GetLastError()));
    API_DIAG("fd_seek: offset = %llu", static_cast<unsigned long long>(command.start));
    return ERROR_SYSTEM_CALL;
  }
  uint64_t remaining = command.length;
  while (remaining > 0) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, buffer_length));
    if (aborted()) return ERROR_ABORT;
    if (command.is_literal) {
      if (fd_bio_read(impl->patch_bio, buffer, piece) != 0) {
        API_DIAG("fd_bio_read: Error Code %d", static_cast<int>(GetLastError()));
        API_DIAG("fd_bio_read: offset = %llu, length = %u", static_cast<unsigned long long>(impl->patch_offset),
                 piece);
        return ERROR_SYSTEM_CALL;
      }
      impl->patch_offset += piece;
    } else {
      int64_t n = fd_read(impl->basis_fd, buffer, piece);
      if (n != static_cast<int64_t>(piece)) {
        API_DIAG("fd_read: Error Code %d", static_cast<int>(GetLastError()));
        API_DIAG("fd_read: length = %u, return code = %d", piece, static_cast<int>(n));
        return ERROR_SYSTEM_CALL;
      }
    }
    // wait has to finish before the next piece overwrites the buffer, as CopyHandler writes from
    // it asynchronously.
    if (update(buffer, piece) != 0 || wait() != 0) return ERROR_HANDLER_CALL;
    remaining -= piece;
  }
  return 0;
}

int DeltaFileReader::writeHeader() {
  if (fd_bio_write(impl->rpatch_bio, RSConstant::MAGIC_DELTA, 4) != 0) {
    API_DIAG("fd_bio_write_int<uint32_t>: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  return 0;
}

int DeltaFileReader::writeLiteralCommand(uint64_t start, uint64_t length, uint8_t* buffer, uint32_t buffer_length) {
  // An empty literal would be encoded as opcode 0, which is the end command, and cut the delta
  // short.
  if (length == 0) return 0;
  uint8_t cmd[9];
  size_t n = RSConstant::encodeLiteral(cmd, length);
  if (fd_bio_write(impl->rpatch_bio, cmd, static_cast<uint32_t>(n)) != 0) {
    API_DIAG("fd_bio_write: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  if (fd_seek(impl->basis_fd, start) != 0) {
    API_DIAG("fd_seek: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  while (length > 0) {
    if (aborted()) return ERROR_ABORT;
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, buffer_length));
    if (fd_read(impl->basis_fd, buffer, piece) != static_cast<int64_t>(piece)) {
      API_DIAG("fd_read: Error Code %d", static_cast<int>(GetLastError()));
      return ERROR_SYSTEM_CALL;
    }
    if (fd_bio_write(impl->rpatch_bio, buffer, piece) != 0) {
      API_DIAG("fd_bio_write: Error Code %d", static_cast<int>(GetLastError()));
      return ERROR_SYSTEM_CALL;
    }
    length -= piece;
  }
  return 0;
}

// start is an offset in the new file, because that file serves as the basis when the reverse delta
// is applied.
int DeltaFileReader::writeCopyCommand(uint64_t start, uint64_t length) {
  uint8_t cmd[17];
  size_t n = RSConstant::encodeCopy(cmd, start, length);
  if (fd_bio_write(impl->rpatch_bio, cmd, static_cast<uint32_t>(n)) != 0) {
    API_DIAG("fd_bio_write: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  return 0;
}

int DeltaFileReader::writeEndCommand() {
  uint8_t end = RSConstant::OP_END;
  if (fd_bio_write(impl->rpatch_bio, &end, 1) != 0) {
    API_DIAG("fd_bio_write: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  return 0;
}

// Take a basis of 100 bytes and the commands copy(20, 30), a literal of 10, copy(60, 40): the
// blocks are 20..50 from new offset 0 and 60..100 from new offset 40. The result is basis bytes
// 0..20 as a literal, copy(0, 30), bytes 50..60 as a literal, copy(40, 40) and the end command.
int DeltaFileReader::doReversePatch(const std::vector<PatchCommand>& commands, uint8_t* buffer,
                                    uint32_t buffer_length) {
  uint64_t basis_size = 0;
  if (fd_stat(impl->basis_fd, basis_size) != 0) {
    API_DIAG("fd_stat: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  if (fd_open_write(impl->rpatch_file, impl->rpatch_fd) != 0) {
    API_DIAG("fd_open_write: Error Code %d", static_cast<int>(GetLastError()));
    return ERROR_SYSTEM_CALL;
  }
  int rc = fd_bio_load(impl->rpatch_bio, impl->rpatch_fd, kBioCapacity) == 0 ? 0 : ERROR_SYSTEM_CALL;
  if (rc == 0) {
    try {
      std::vector<Block> blocks;
      uint64_t offset = 0;
      for (const PatchCommand& c : commands) {
        if (!c.is_literal && c.length > 0) insertSameBlock(blocks, Block{c.start, c.length, offset});
        // Literals advance the position in the new file too, although they add no block.
        offset += c.length;
      }
      rc = writeHeader();
      uint64_t v = 0;
      for (const Block& b : blocks) {
        if (rc != 0) break;
        rc = writeLiteralCommand(v, b.start - v, buffer, buffer_length);
        if (rc == 0) rc = writeCopyCommand(b.new_start, b.length);
        v = b.start + b.length;
      }
      // A copy past the basis's end was refused when applied, so no block ends beyond it.
      if (rc == 0 && v < basis_size) rc = writeLiteralCommand(v, basis_size - v, buffer, buffer_length);
      if (rc == 0) rc = writeEndCommand();
    } catch (const std::bad_alloc&) {
      rc = ERROR_SYSTEM_CALL;
    }
  }
  // The flush must come before the unload and the close; w_buffer is tested because this point is
  // also reached when the load failed.
  if (impl->rpatch_bio.w_buffer && fd_bio_flush(impl->rpatch_bio) != 0) rc = ERROR_SYSTEM_CALL;
  fd_bio_unload(impl->rpatch_bio);
  fd_close(impl->rpatch_fd);
  return rc == 0 ? 0 : ERROR_SYSTEM_CALL;
}

int DeltaFileReader::readFile() {
  if (impl->basis_file.length() == 0 || impl->patch_file.length() == 0) {
    API_DIAG("invalid arguments (basis_file = '%s', patch_file = '%s'", impl->basis_file.c_str_utf8(),
             impl->patch_file.c_str_utf8());
    return ERROR_ARGUMENT;
  }
  // From here on end must run whatever happens, so a failed begin skips the work but does not
  // return early.
  int rc = begin();
  uint8_t* work = nullptr;
  const bool reverse = impl->rpatch_file.length() > 0;
  std::vector<PatchCommand> applied;
  if (rc == 0) rc = validateInput();
  if (rc == 0 && !(work = static_cast<uint8_t*>(malloc(kChunkSize)))) rc = ERROR_SYSTEM_CALL;
  if (rc == 0) {
    while (true) {
      if (aborted()) {
        rc = ERROR_ABORT;
        break;
      }
      PatchCommand cmd;
      int got = readPatchCommand(cmd);
      if (got <= 0) {
        rc = got;
        break;
      }
      rc = doPatchCommand(cmd, work, kChunkSize);
      if (rc != 0) break;
      if (reverse) {
        try {
          applied.push_back(cmd);
        } catch (const std::bad_alloc&) {
          rc = ERROR_SYSTEM_CALL;
          break;
        }
      }
    }
    if (reverse) {
      int r = doReversePatch(applied, work, kChunkSize);
      // The first error is kept; the reverse delta's own counts only after a loop without one.
      if (rc == 0) rc = r;
    }
  }
  if (end() != 0 && rc == 0) rc = ERROR_HANDLER_CALL;
  fd_bio_unload(impl->patch_bio);
  fd_close(impl->patch_fd);
  fd_close(impl->basis_fd);
  free(work);
  return rc;
}
