// Strings, string sets and the init/destroy/copy of the result structures.
#include <cstdlib>
#include <cstring>

#include "filter.h"

namespace {

char* dup_text(const char* x) {
  size_t n = strlen(x);
  char* c = static_cast<char*>(malloc(n + 1));
  if (c) memcpy(c, x, n + 1);
  return c;
}

}  // namespace

void vt_string_init(value_type_string* s) { s->str = nullptr; }

int vt_string_assign(value_type_string* s, const char* x) {
  if (!x) return -1;
  char* c = dup_text(x);
  if (!c) return -1;
  free(s->str);
  s->str = c;
  return 0;
}

int vt_string_copy(value_type_string* to, const value_type_string* from) {
  if (!from->str) {
    vt_string_destroy(to);
    return 0;
  }
  return vt_string_assign(to, from->str);
}

void vt_string_destroy(value_type_string* s) {
  free(s->str);
  s->str = nullptr;
}

int vt_string_set_init(value_type_string_set* sset, size_t capacity) {
  if (capacity == 0) capacity = 4;
  sset->used = 0;
  sset->set = static_cast<char**>(calloc(capacity, sizeof(char*)));
  sset->capacity = sset->set ? capacity : 0;
  return sset->set ? 0 : -1;
}

int vt_string_set_insert(value_type_string_set* sset, const char* x) {
  if (!x) return -1;
  if (sset->used >= sset->capacity) {
    // A destroyed set has no room at all; it starts again at the default size.
    size_t grown = sset->capacity ? sset->capacity * 2 : 4;
    char** bigger = static_cast<char**>(realloc(sset->set, grown * sizeof(char*)));
    if (!bigger) return -1;
    sset->set = bigger;
    sset->capacity = grown;
  }
  char* c = dup_text(x);
  if (!c) return -1;
  sset->set[sset->used++] = c;
  return 0;
}

int vt_string_set_remove(value_type_string_set* sset, const char* x) {
  if (!x) return 0;
  for (size_t i = 0; i < sset->used; ++i) {
    if (strcmp(sset->set[i], x) == 0) {
      free(sset->set[i]);
      sset->set[i] = sset->set[sset->used - 1];
      sset->set[--sset->used] = nullptr;
      return 0;
    }
  }
  return 0;
}

int vt_string_set_copy(value_type_string_set* to, const value_type_string_set* from) {
  if (to == from) return 0;
  vt_string_set_destroy(to);
  if (vt_string_set_init(to, from->capacity) != 0) return -1;
  for (size_t i = 0; i < from->used; ++i) {
    if (vt_string_set_insert(to, from->set[i]) != 0) return -1;
  }
  return 0;
}

void vt_string_set_destroy(value_type_string_set* sset) {
  if (sset->set) {
    for (size_t i = 0; i < sset->used; ++i) free(sset->set[i]);
    free(sset->set);
  }
  sset->set = nullptr;
  sset->used = 0;
  sset->capacity = 0;
}

// ---------------------------------------------------------------------------------------

namespace {

// Every field of a Filter, once, so init, destroy and copy cannot drift apart. With two
// filters the operation gets each field of both (the target first).
template <typename Op, typename... F>
void each_field(Op& op, F*... f) {
  op(f->Version.major...);
  op(f->Version.minor...);

  op(f->Common.black_char...);
  op(f->Common.black_name...);
  op(f->Common.black_prefix...);
  op(f->Common.black_suffix...);
  op(f->Common.black_dir_prefix...);
  op(f->Common.max_length...);
  op(f->Common.max_path...);

  op(f->File.black_char...);
  op(f->File.black_prefix...);
  op(f->File.black_suffix...);
  op(f->File.black_glob...);
  op(f->File.black_ext...);
  op(f->File.black_name...);
  op(f->File.max_size...);

  op(f->Directory.black_char...);
  op(f->Directory.black_name...);
  op(f->Directory.black_prefix...);
  op(f->Directory.black_suffix...);

  op(f->EA.black_ea_name...);
}

struct InitField {
  int rc = 0;
  void operator()(int& v) { v = 0; }
  void operator()(uint64_t& v) { v = 0; }
  void operator()(value_type_string& s) { vt_string_init(&s); }
  void operator()(value_type_string_set& s) { rc |= vt_string_set_init(&s, 0); }
};

struct DestroyField {
  void operator()(int& v) { v = 0; }
  void operator()(uint64_t& v) { v = 0; }
  void operator()(value_type_string& s) { vt_string_destroy(&s); }
  void operator()(value_type_string_set& s) { vt_string_set_destroy(&s); }
};

struct CopyField {
  int rc = 0;
  void operator()(int& to, const int& from) { to = from; }
  void operator()(uint64_t& to, const uint64_t& from) { to = from; }
  void operator()(value_type_string& to, const value_type_string& from) {
    rc |= vt_string_copy(&to, &from);
  }
  void operator()(value_type_string_set& to, const value_type_string_set& from) {
    rc |= vt_string_set_copy(&to, &from);
  }
};

}  // namespace

int filter_init(Filter* f) {
  InitField op;
  each_field(op, f);
  return op.rc ? -1 : 0;
}

void filter_destroy(Filter* f) {
  DestroyField op;
  each_field(op, f);
}

int filter_copy(Filter* to, const Filter* from) {
  if (to == from) return 0;
  CopyField op;
  each_field(op, to, from);
  return op.rc ? -1 : 0;
}

int white_list_init(WhiteList* l) {
  l->Version.major = 0;
  l->Version.minor = 0;
  return vt_string_set_init(&l->File.white_ext, 0);
}

void white_list_destroy(WhiteList* l) {
  l->Version.major = 0;
  l->Version.minor = 0;
  vt_string_set_destroy(&l->File.white_ext);
}

int force_hash_check_list_init(ForceHashCheckList* l) {
  l->Version.major = 0;
  l->Version.minor = 0;
  return vt_string_set_init(&l->File.force_hash_ext, 0);
}

void force_hash_check_list_destroy(ForceHashCheckList* l) {
  l->Version.major = 0;
  l->Version.minor = 0;
  vt_string_set_destroy(&l->File.force_hash_ext);
}
