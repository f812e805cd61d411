// Delta patches that did not rebuild a path's new version from an unchanged basis, and
// items that could not be made locally, counted per session and path for every download
// handler together: an event given back to the event manager may be taken by any worker,
// and its count must go with it.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "ustring.h"

class DownloadPatchErrors {
 public:
  // Incorrect patches in a row after which the next attempt asks for the whole file.
  static constexpr int kMaxIncorrectPatches = 3;

  enum Outcome {
    kRetry = 0,      // counted; the next attempt patches again
    kWholeFile = 1,  // one too many: the next attempt asks for the whole file
    kGiveUp = 2,     // the whole file was asked for and failed too
  };

  // Failed attempts to make a path's item after which it is given up (held back).
  static constexpr int kMaxCreateFailures = 5;
  // Times an event is given back while a synchronised item of another letter case is in
  // its way (its removal by a NAS rename may be on its way), before it is held back.
  static constexpr int kMaxTwinWaits = 3;

  static DownloadPatchErrors& GetInstance();

  // One more incorrect patch (or wrong checksum) of the path.
  Outcome Add(uint64_t sess_id, const ustring& path);
  // True when the path's next request is to ask for the whole file; the request is then
  // recorded as made.
  bool TakeWholeFileRequest(uint64_t sess_id, const ustring& path);
  // One more failure to make the path's folder or file; true when this one gives it up, and
  // the count starts again for whatever brings the path back later.
  bool AddCreateFailure(uint64_t sess_id, const ustring& path);
  // One more wait for a twin to go; true when this one gives up waiting (the count starts
  // again).
  bool AddTwinWait(uint64_t sess_id, const ustring& path);
  // The path's download succeeded: its count starts again.
  void Forget(uint64_t sess_id, const ustring& path);
  void Clear();

 private:
  struct Record {
    int count = 0;
    bool whole_file = false;  // the next request asks for the whole file
    bool asked = false;       // a request for the whole file went out
    int create_failures = 0;
    int twin_waits = 0;
  };
  // One more of `field`; true (and the record gone) when it reaches `limit`.
  bool Count(uint64_t sess_id, const ustring& path, int Record::*field, int limit);
  std::mutex lock_;
  std::map<std::pair<uint64_t, ustring>, Record> records_;
};
