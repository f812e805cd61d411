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

int filter_init(Filter* f) {
  int rc = 0;
  f->Version.major = 0;
  f->Version.minor = 0;

  vt_string_init(&f->Common.black_char);
  rc |= vt_string_set_init(&f->Common.black_name, 0);
  rc |= vt_string_set_init(&f->Common.black_prefix, 0);
  rc |= vt_string_set_init(&f->Common.black_suffix, 0);
  rc |= vt_string_set_init(&f->Common.black_dir_prefix, 0);
  f->Common.max_length = 0;
  f->Common.max_path = 0;

  vt_string_init(&f->File.black_char);
  rc |= vt_string_set_init(&f->File.black_prefix, 0);
  rc |= vt_string_set_init(&f->File.black_suffix, 0);
  rc |= vt_string_set_init(&f->File.black_glob, 0);
  rc |= vt_string_set_init(&f->File.black_ext, 0);
  rc |= vt_string_set_init(&f->File.black_name, 0);
  f->File.max_size = 0;

  vt_string_init(&f->Directory.black_char);
  rc |= vt_string_set_init(&f->Directory.black_name, 0);
  rc |= vt_string_set_init(&f->Directory.black_prefix, 0);
  rc |= vt_string_set_init(&f->Directory.black_suffix, 0);

  rc |= vt_string_set_init(&f->EA.black_ea_name, 0);
  return rc ? -1 : 0;
}

void filter_destroy(Filter* f) {
  f->Version.major = 0;
  f->Version.minor = 0;

  vt_string_destroy(&f->Common.black_char);
  vt_string_set_destroy(&f->Common.black_name);
  vt_string_set_destroy(&f->Common.black_prefix);
  vt_string_set_destroy(&f->Common.black_suffix);
  vt_string_set_destroy(&f->Common.black_dir_prefix);
  f->Common.max_length = 0;
  f->Common.max_path = 0;

  vt_string_destroy(&f->File.black_char);
  vt_string_set_destroy(&f->File.black_prefix);
  vt_string_set_destroy(&f->File.black_suffix);
  vt_string_set_destroy(&f->File.black_glob);
  vt_string_set_destroy(&f->File.black_ext);
  vt_string_set_destroy(&f->File.black_name);
  f->File.max_size = 0;

  vt_string_destroy(&f->Directory.black_char);
  vt_string_set_destroy(&f->Directory.black_name);
  vt_string_set_destroy(&f->Directory.black_prefix);
  vt_string_set_destroy(&f->Directory.black_suffix);

  vt_string_set_destroy(&f->EA.black_ea_name);
}

int filter_copy(Filter* to, const Filter* from) {
  if (to == from) return 0;
  int rc = 0;
  to->Version = from->Version;

  rc |= vt_string_copy(&to->Common.black_char, &from->Common.black_char);
  rc |= vt_string_set_copy(&to->Common.black_name, &from->Common.black_name);
  rc |= vt_string_set_copy(&to->Common.black_prefix, &from->Common.black_prefix);
  rc |= vt_string_set_copy(&to->Common.black_suffix, &from->Common.black_suffix);
  rc |= vt_string_set_copy(&to->Common.black_dir_prefix, &from->Common.black_dir_prefix);
  to->Common.max_length = from->Common.max_length;
  to->Common.max_path = from->Common.max_path;

  rc |= vt_string_copy(&to->File.black_char, &from->File.black_char);
  rc |= vt_string_set_copy(&to->File.black_prefix, &from->File.black_prefix);
  rc |= vt_string_set_copy(&to->File.black_suffix, &from->File.black_suffix);
  rc |= vt_string_set_copy(&to->File.black_glob, &from->File.black_glob);
  rc |= vt_string_set_copy(&to->File.black_ext, &from->File.black_ext);
  rc |= vt_string_set_copy(&to->File.black_name, &from->File.black_name);
  to->File.max_size = from->File.max_size;

  rc |= vt_string_copy(&to->Directory.black_char, &from->Directory.black_char);
  rc |= vt_string_set_copy(&to->Directory.black_name, &from->Directory.black_name);
  rc |= vt_string_set_copy(&to->Directory.black_prefix, &from->Directory.black_prefix);
  rc |= vt_string_set_copy(&to->Directory.black_suffix, &from->Directory.black_suffix);

  rc |= vt_string_set_copy(&to->EA.black_ea_name, &from->EA.black_ea_name);
  return rc ? -1 : 0;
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
