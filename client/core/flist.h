// A compact tree of files and folders with a few attributes each, built to compare two views
// of one folder (the event database's rows and the disk). Names live once in a pool shared by
// every tree built over it; folders are numbered in the order they are added, the root 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ustring.h"

// The name pool. Stored names never move while the pool lives.
class StringBuffer {
 public:
  struct String {
    const char* ptr = nullptr;
    bool operator==(const String& o) const { return std::strcmp(ptr, o.ptr) == 0; }
    bool operator<(const String& o) const { return std::strcmp(ptr, o.ptr) < 0; }
    bool operator>(const String& o) const { return std::strcmp(ptr, o.ptr) > 0; }
  };
  struct Chunk {
    size_t capacity = 0;
    size_t offset = 0;
    char* data = nullptr;
  };
  enum { kChunks = 32, kFirstChunk = 512 };

  StringBuffer();
  ~StringBuffer();
  StringBuffer(const StringBuffer&) = delete;
  StringBuffer& operator=(const StringBuffer&) = delete;

  // The pool's copy of the `len` bytes at `text` (no NUL inside), or a null ptr when every
  // chunk is in use and none has room.
  String Intern(const char* text, size_t len);
  String Intern(const char* text) { return Intern(text, std::strlen(text)); }

  std::set<String> dic;
  Chunk chunk[kChunks];
  int used = 0;
};

class FileList {
 public:
  struct Attribute {
    uint32_t mtime = 0;
    uint64_t size = 0;  // 0 for folders
    ustring acl_hash;
    bool operator==(const Attribute& o) const {
      return mtime == o.mtime && size == o.size && acl_hash == o.acl_hash;
    }
    bool operator!=(const Attribute& o) const { return !(*this == o); }
    void clear() { *this = Attribute(); }
  };
  struct FileNode {
    StringBuffer::String name;
    Attribute attr;
    bool operator<(const FileNode& o) const { return name < o.name; }
  };
  struct DirNode {
    StringBuffer::String name;
    DirNode* parent = nullptr;
    std::map<StringBuffer::String, DirNode*> dir;
    std::set<FileNode> file;
    Attribute attr;
  };
  struct Entry {
    int flag = 0;  // 1 folder, 0 file
    ustring path;  // "/" first, relative to the tree's root; "" for the root
    Attribute attr;
    bool is_dir() const { return flag == 1; }
    bool is_file() const { return flag == 0; }
  };

  // Every entry after all of its content; the root itself is the end.
  class reverse_iterator {
   public:
    enum State { PRINT_ME = 0, PRINT_DIR = 1, PRINT_FILE = 2 };
    struct stack_entry {
      const DirNode* node;
      std::set<FileNode>::const_reverse_iterator file_it;
      std::map<StringBuffer::String, DirNode*>::const_reverse_iterator dir_it;
    };

    reverse_iterator& operator++();
    const Entry& operator*() const { return ent; }
    const Entry* operator->() const { return &ent; }
    bool operator==(const reverse_iterator& o) const {
      return flist == o.flist && cur == o.cur && state == o.state;
    }
    bool operator!=(const reverse_iterator& o) const { return !(*this == o); }

    const FileList* flist = nullptr;
    const DirNode* cur = nullptr;
    std::vector<stack_entry> stack;
    State state = PRINT_ME;
    Entry ent;

   private:
    friend class FileList;
    void get_last_of(const DirNode* d);
    void set_entry();
  };

  explicit FileList(StringBuffer& buf);
  ~FileList();
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // By folder number: 0 added (AddDirectory: the new folder's number), -1 refused.
  int AddFile(int dir, const char* name, const Attribute& attr);
  int AddFile(int dir, const char* name, uint32_t mtime, uint64_t size, const ustring& acl_hash);
  int AddDirectory(int dir, const char* name, const Attribute& attr);
  int AddDirectory(int dir, const char* name, uint32_t mtime, const ustring& acl_hash);
  // By relative path ("/a/b/c.txt"), missing parents created. AddFile: 0 or -1; AddDirectory:
  // the count of folders created, or -1; the last folder takes the attributes.
  int AddFile(const char* path, const Attribute& attr);
  int AddFile(const char* path, uint32_t mtime, uint64_t size, const ustring& acl_hash);
  int AddDirectory(const char* path, const Attribute& attr);
  int AddDirectory(const char* path, uint32_t mtime, const ustring& acl_hash);

  reverse_iterator rbegin() const;
  reverse_iterator rend() const;

  StringBuffer& buf;
  DirNode root;
  std::vector<DirNode*> node;

 private:
  int AddFile(DirNode* folder, const char* name, size_t len, const Attribute& attr);
  int AddDirectory(DirNode* folder, const char* name, size_t len, const Attribute& attr);
  // The sub-folder `name` of `folder`, made (cleared attributes) when missing; null when a
  // file has that name. `created` counts the folders made.
  DirNode* Descend(DirNode* folder, StringBuffer::String name, int& created);
  DirNode* NewDir(DirNode* parent, StringBuffer::String name, const Attribute& attr);
};
