/*
 * Stores names in growing chunks, builds a folder tree over them and walks that tree backwards.
 * Names are interned before they are looked up or stored in the tree, and the nodes keep bare
 * pointers to them, so the pool must outlive the tree. Adds by path go down from the root one
 * piece at a time through Descend, while adds by number pick the folder straight from the node
 * vector. The reverse walk keeps a stack of the folders from the root to the current one.
 */
#include "flist.h"

#include "log.h"

namespace {

const char* const kLog = "flist_debug";

}  // namespace

// --- name pool ---------------------------------------------------------------------------

StringBuffer::StringBuffer() {
  chunk[0].data = new char[kFirstChunk];
  chunk[0].capacity = kFirstChunk;
  used = 1;
}

StringBuffer::~StringBuffer() {
  for (int i = 0; i < used; ++i) delete[] chunk[i].data;
}

// Returns the stored copy of a known text. A new one goes, with its NUL, into the first chunk that
// has room, so short names can still fill the tail of an older chunk.
StringBuffer::String StringBuffer::Intern(const char* text, size_t len) {
  // The set compares NUL-terminated texts, so a piece of a longer text is looked up by copy.
  std::string key(text, len);
  String probe;
  probe.ptr = key.c_str();
  auto found = dic.find(probe);
  if (found != dic.end()) return *found;
  size_t n = len + 1;
  Chunk* target = nullptr;
  for (int i = 0; i < used && !target; ++i)
    if (chunk[i].capacity - chunk[i].offset >= n) target = &chunk[i];
  if (!target) {
    if (used == kChunks) return String();
    size_t prev = chunk[used - 1].capacity;
    Chunk& fresh = chunk[used];
    // Capacity normally doubles: 512, 1024, 2048. A text that outgrows the previous chunk gets
    // twice its own need instead: after a 512-byte chunk, a 600-byte name needs 601 and gets 1202.
    // Either way the text fits.
    fresh.capacity = prev < n ? 2 * n : 2 * prev;
    fresh.data = new char[fresh.capacity];
    fresh.offset = 0;
    ++used;
    target = &fresh;
  }
  char* at = target->data + target->offset;
  std::memcpy(at, text, len);
  at[len] = '\0';
  target->offset += n;
  String s;
  s.ptr = at;
  // The set must hold the pool's pointer, not the probe's, which points into the local key and
  // dies on return.
  dic.insert(s);
  return s;
}

// --- tree --------------------------------------------------------------------------------

FileList::FileList(StringBuffer& pool) : buf(pool) {
  root.name = buf.Intern("/");
  node.push_back(&root);
}

FileList::~FileList() {
  // Index 0 is the root, a member that was not made with new; the others come from NewDir.
  for (size_t i = 1; i < node.size(); ++i) delete node[i];
}

// The node vector owns the folder and gives it its number; the parent's map only refers to it. The
// caller must have checked that the name is free, because emplace would leave an existing entry in
// place and the new folder outside the tree.
FileList::DirNode* FileList::NewDir(DirNode* parent, StringBuffer::String name, const Attribute& attr) {
  DirNode* d = new DirNode;
  d->name = name;
  d->parent = parent;
  d->attr.mtime = attr.mtime;
  d->attr.acl_hash = attr.acl_hash;
  d->attr.size = 0;
  node.push_back(d);
  parent->dir.emplace(name, d);
  return d;
}

int FileList::AddFile(DirNode* folder, const char* name, size_t len, const Attribute& attr) {
  StringBuffer::String s = buf.Intern(name, len);
  if (!s.ptr) return -1;
  // A file and a folder may not share a name. A second file of the same name is refused by the
  // insert below, and the first keeps its attributes.
  if (folder->dir.count(s)) return -1;
  FileNode f;
  f.name = s;
  f.attr = attr;
  return folder->file.insert(f).second ? 0 : -1;
}

int FileList::AddDirectory(DirNode* folder, const char* name, size_t len, const Attribute& attr) {
  StringBuffer::String s = buf.Intern(name, len);
  if (!s.ptr) return -1;
  FileNode probe;
  probe.name = s;
  if (folder->file.count(probe) || folder->dir.count(s)) return -1;
  NewDir(folder, s, attr);
  return static_cast<int>(node.size()) - 1;
}

int FileList::AddFile(int dir, const char* name, const Attribute& attr) {
  if (dir < 0 || !name) return -1;
  return AddFile(node[static_cast<size_t>(dir)], name, std::strlen(name), attr);
}

int FileList::AddFile(int dir, const char* name, uint32_t mtime, uint64_t size, const ustring& acl_hash) {
  Attribute a;
  a.mtime = mtime;
  a.size = size;
  a.acl_hash = acl_hash;
  return AddFile(dir, name, a);
}

int FileList::AddDirectory(int dir, const char* name, const Attribute& attr) {
  if (dir < 0 || !name) return -1;
  return AddDirectory(node[static_cast<size_t>(dir)], name, std::strlen(name), attr);
}

int FileList::AddDirectory(int dir, const char* name, uint32_t mtime, const ustring& acl_hash) {
  Attribute a;
  a.mtime = mtime;
  a.acl_hash = acl_hash;
  return AddDirectory(dir, name, a);
}

FileList::DirNode* FileList::Descend(DirNode* folder, StringBuffer::String name, int& created) {
  FileNode probe;
  probe.name = name;
  if (folder->file.count(probe)) return nullptr;
  auto it = folder->dir.find(name);
  if (it != folder->dir.end()) return it->second;
  ++created;
  return NewDir(folder, name, Attribute());
}

// Paths and their names are taken whole, however long: cutting them would let two long paths
// share one node, or turn one long name into nested folders.
int FileList::AddFile(const char* path, const Attribute& attr) {
  if (!path) return -1;
  size_t len = std::strlen(path);
  // The path must end in a name, so an empty text, "/" and "a/" are refused.
  if (len == 0 || path[len - 1] == '/') return -1;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  // In /a/b.txt the last slash is at 2, so the loop walks just "/a". For b.txt and /b.txt the
  // length is 0 and the file goes into the root.
  size_t parent_len = slash ? static_cast<size_t>(slash - path) : 0;
  DirNode* folder = &root;
  int created = 0;
  for (size_t at = 0; at < parent_len;) {
    size_t end = at;
    while (end < parent_len && path[end] != '/') ++end;
    // Leading and doubled slashes give empty pieces, which are skipped: a//b and /a/b reach the
    // same node.
    if (end > at) {
      StringBuffer::String s = buf.Intern(path + at, end - at);
      if (!s.ptr) return -1;
      TLOG(DEBUG, kLog, "searching parent '%s'\n", s.ptr);
      folder = Descend(folder, s, created);
      if (!folder) return -1;
    }
    at = end + 1;
  }
  TLOG(DEBUG, kLog, "adding file '%s'\n", name);
  return AddFile(folder, name, len - static_cast<size_t>(name - path), attr);
}

int FileList::AddFile(const char* path, uint32_t mtime, uint64_t size, const ustring& acl_hash) {
  Attribute a;
  a.mtime = mtime;
  a.size = size;
  a.acl_hash = acl_hash;
  return AddFile(path, a);
}

int FileList::AddDirectory(const char* path, const Attribute& attr) {
  if (!path) return -1;
  size_t len = std::strlen(path);
  DirNode* folder = &root;
  int created = 0;
  for (size_t at = 0; at < len;) {
    size_t end = at;
    while (end < len && path[end] != '/') ++end;
    if (end > at) {
      StringBuffer::String s = buf.Intern(path + at, end - at);
      if (!s.ptr) return -1;
      TLOG(DEBUG, kLog, "adding directory '%s'\n", s.ptr);
      folder = Descend(folder, s, created);
      if (!folder) return -1;
    }
    at = end + 1;
  }
  // The loop ends on the last folder, whether found or made, so adding a known path again replaces
  // its attributes and returns 0.
  folder->attr.mtime = attr.mtime;
  folder->attr.acl_hash = attr.acl_hash;
  folder->attr.size = 0;
  return created;
}

int FileList::AddDirectory(const char* path, uint32_t mtime, const ustring& acl_hash) {
  Attribute a;
  a.mtime = mtime;
  a.acl_hash = acl_hash;
  return AddDirectory(path, a);
}

// --- reverse walk ------------------------------------------------------------------------

FileList::reverse_iterator FileList::rbegin() const {
  reverse_iterator it;
  it.flist = this;
  it.get_last_of(&root);
  it.set_entry();
  return it;
}

// The end is the state in which the root would show itself, so the root is never handed out as an
// entry. In an empty tree rbegin() is already in that state.
FileList::reverse_iterator FileList::rend() const {
  reverse_iterator it;
  it.flist = this;
  it.cur = &root;
  it.state = reverse_iterator::PRINT_ME;
  return it;
}

// Goes down from d to its greatest entry. At each level the last file is compared with the last
// folder; a greater file ends the descent, a greater folder is entered in turn. An empty folder
// ends it too and is shown itself.
void FileList::reverse_iterator::get_last_of(const DirNode* d) {
  for (;;) {
    stack.push_back(stack_entry{d, d->file.rbegin(), d->dir.rbegin()});
    if (d->dir.empty()) {
      state = d->file.empty() ? PRINT_ME : PRINT_FILE;
      break;
    }
    if (!d->file.empty() && d->file.rbegin()->name > d->dir.rbegin()->first) {
      state = PRINT_FILE;
      break;
    }
    d = d->dir.rbegin()->second;
  }
  cur = d;
}

// Steps past the entry just shown, then takes the greater of the files and folders left in the top
// folder, or that folder itself when none are left. With a file /b and a folder /a holding x, the
// order is /b, /a/x, /a, end.
FileList::reverse_iterator& FileList::reverse_iterator::operator++() {
  if (stack.empty()) return *this;
  switch (state) {
    case PRINT_ME:
      // A step from the end stays there: the stack is emptied, but cur and state, which the
      // comparison reads, still match rend().
      if (cur == &flist->root) {
        stack.clear();
        set_entry();
        return *this;
      }
      stack.pop_back();
      cur = stack.back().node;
      state = PRINT_DIR;
      // The parent's iterator still stands on the folder just shown; without this step it would be
      // entered again.
      ++stack.back().dir_it;
      break;
    case PRINT_DIR:
      ++stack.back().dir_it;
      break;
    case PRINT_FILE:
      ++stack.back().file_it;
      break;
  }
  stack_entry& top = stack.back();
  bool file_left = top.file_it != cur->file.rend();
  bool dir_left = top.dir_it != cur->dir.rend();
  if (dir_left && (!file_left || !(top.file_it->name > top.dir_it->first)))
    get_last_of(top.dir_it->second);
  else if (file_left)
    state = PRINT_FILE;
  else
    state = PRINT_ME;
  set_entry();
  return *this;
}

void FileList::reverse_iterator::set_entry() {
  ent = Entry();
  ent.flag = state == PRINT_FILE ? 0 : 1;
  if (stack.empty() || (state == PRINT_ME && cur == &flist->root)) return;
  std::string path;
  // Starts at 1 because the root adds no piece to the path.
  for (size_t i = 1; i < stack.size(); ++i) {
    path += '/';
    path += stack[i].node->name.ptr;
  }
  if (state == PRINT_FILE) {
    const FileNode& f = *stack.back().file_it;
    path += '/';
    path += f.name.ptr;
    ent.attr = f.attr;
  } else {
    ent.attr = cur->attr;
  }
  ent.path = ustring(path);
}
