#include "foundation/ProcessServices.h"

#include <malloc.h>

#include <cstring>
#include <list>
#include <vector>

NamedMutexRegistry::~NamedMutexRegistry() {
  for (auto& entry : mutexes_) {
    pthread_mutex_destroy(&entry.second->mutex);
    delete entry.second;
  }
}

pthread_mutex_t* NamedMutexRegistry::Lock(const char* name) {
  const std::string key = name ? name : "";
  pthread_mutex_lock(&lock_);
  Entry* entry;
  auto found = mutexes_.find(key);
  if (found != mutexes_.end()) {
    entry = found->second;
  } else {
    if (mutexes_.size() > 16) {
      for (auto it = mutexes_.begin(); it != mutexes_.end();) {
        Entry* old = it->second;
        if (old->pins.load() == 0 && pthread_mutex_trylock(&old->mutex) == 0) {
          pthread_mutex_unlock(&old->mutex);
          pthread_mutex_destroy(&old->mutex);
          delete old;
          it = mutexes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    entry = new Entry;
    mutexes_[key] = entry;
  }
  // Pinned, the entry outlives any sweep until its mutex is ours; the wait
  // itself keeps every other name free.
  entry->pins.fetch_add(1);
  pthread_mutex_unlock(&lock_);
  pthread_mutex_lock(&entry->mutex);
  entry->pins.fetch_sub(1);
  return &entry->mutex;
}

int NamedMutexRegistry::Size() {
  pthread_mutex_lock(&lock_);
  const int n = int(mutexes_.size());
  pthread_mutex_unlock(&lock_);
  return n;
}

// Never destroyed: threads still running at exit may ask for a mutex.
NamedMutexRegistry& NamedMutexRegistry::Photos() {
  static NamedMutexRegistry* registry = new NamedMutexRegistry;
  return *registry;
}

NamedMutexRegistry& NamedMutexRegistry::MatchFiles() {
  static NamedMutexRegistry* registry = new NamedMutexRegistry;
  return *registry;
}

namespace {
thread_local int photo_mutexes_held = 0;
}

pthread_mutex_t* CreateNamedMutex(const char* name) {
  pthread_mutex_t* mutex = NamedMutexRegistry::Photos().Lock(name);
  ++photo_mutexes_held;
  return mutex;
}

void LockPhotoMutex(pthread_mutex_t* mutex) {
  pthread_mutex_lock(mutex);
  ++photo_mutexes_held;
}

void ReleaseNamedMutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return;
  --photo_mutexes_held;
  pthread_mutex_unlock(mutex);
}

int NamedMutexesHeld() { return photo_mutexes_held; }

namespace {

struct ThreadLocalBuf {
  pthread_t thread;
  std::vector<unsigned char> buffer;
  std::string name;
};

pthread_mutex_t hmutex = PTHREAD_MUTEX_INITIALIZER;
// Heap-held so that no buffer dies with static destruction while a thread runs.
std::list<ThreadLocalBuf>& buffers() {
  static std::list<ThreadLocalBuf>* list = new std::list<ThreadLocalBuf>;
  return *list;
}

}  // namespace

void* GetThreadLocalBuffer(const char* name, int size) {
  const pthread_t self = pthread_self();
  if (size < 0) size = 0;
  std::list<ThreadLocalBuf>& list = buffers();
  pthread_mutex_lock(&hmutex);
  if (name == nullptr) {
    list.remove_if([&](const ThreadLocalBuf& b) { return pthread_equal(b.thread, self); });
    pthread_mutex_unlock(&hmutex);
    return nullptr;
  }
  // Names are compared by contents, so two equal literals share a buffer.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (pthread_equal(it->thread, self) && it->name == name) {
      // The entry belongs to this thread alone; the list node never moves.
      std::vector<unsigned char>& buffer = it->buffer;
      pthread_mutex_unlock(&hmutex);
      buffer.resize(size_t(size));
      return buffer.data();
    }
  }
  pthread_mutex_unlock(&hmutex);
  ThreadLocalBuf entry{self, std::vector<unsigned char>(size_t(size)), name};
  void* start = size > 0 ? entry.buffer.data() : nullptr;
  pthread_mutex_lock(&hmutex);
  list.push_back(std::move(entry));
  pthread_mutex_unlock(&hmutex);
  return start;
}

void ReturnFreedMemory() { malloc_trim(0); }
