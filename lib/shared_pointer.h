// Reference-counted owning pointer; the count lives under a mutex of its own so copies can
// be made and dropped from any thread.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <new>

template <typename T>
class shared_pointer {
 public:
  struct reference_counter {
    size_t count;
    pthread_mutex_t mutex;
    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }
  };

  shared_pointer(T* p = nullptr) : counter(make_counter()), pointer(p) { reference(); }
  shared_pointer(const shared_pointer& o) : counter(o.counter), pointer(o.pointer) { reference(); }
  ~shared_pointer() { dereference(); }

  shared_pointer& operator=(const shared_pointer& o) {
    if (&o == this) return *this;
    // Take the new reference first, so assigning a copy of the same object never frees it.
    reference_counter* c = o.counter;
    T* p = o.pointer;
    c->lock();
    ++c->count;
    c->unlock();
    dereference();
    counter = c;
    pointer = p;
    return *this;
  }

  shared_pointer& operator=(T* p) {
    reference_counter* c = make_counter();
    dereference();
    counter = c;
    pointer = p;
    reference();
    return *this;
  }

  bool operator==(const T* p) const { return pointer == p; }
  bool operator!=(const T* p) const { return pointer != p; }
  bool operator==(const shared_pointer& o) const { return pointer == o.pointer; }
  bool operator!=(const shared_pointer& o) const { return pointer != o.pointer; }
  T& operator*() const { return *pointer; }
  T* operator->() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }
  T* get() const { return pointer; }

  // Holders of the object right now (for diagnostics and tests).
  size_t use_count() const {
    counter->lock();
    size_t n = counter->count;
    counter->unlock();
    return n;
  }

 protected:
  static reference_counter* make_counter() {
    reference_counter* c = new reference_counter;
    c->count = 0;
    pthread_mutex_init(&c->mutex, nullptr);
    return c;
  }

  void reference() {
    counter->lock();
    ++counter->count;
    counter->unlock();
  }

// GCC 12 cannot see that only the last holder frees the counter and warns on the
// reference-count pattern itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
  void dereference() {
    // Detach first: once the count is released this holder must not touch the counter.
    reference_counter* c = counter;
    T* p = pointer;
    counter = nullptr;
    pointer = nullptr;
    c->lock();
    size_t was = c->count;
    c->count = was - 1;
    c->unlock();
    if (was == 1) {
      pthread_mutex_destroy(&c->mutex);
      delete c;
      delete p;
    }
  }
#pragma GCC diagnostic pop

 protected:
  reference_counter* counter;
  T* pointer;
};
