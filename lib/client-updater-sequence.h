// The steps of the current layout, run in order at every start.
#pragma once
#include <vector>

class ClientSingleUpdater {
 public:
  virtual ~ClientSingleUpdater() {}
  // Carries the step out; true on success.
  virtual bool Update() = 0;
  // 0: the step must run; 2: the data is in a state the step cannot handle; any other value:
  // the data is past the step already.
  virtual int CheckStatus() = 0;
};

class ClientUpdaterSequence {
 public:
  ClientUpdaterSequence() {}
  ~ClientUpdaterSequence();
  ClientUpdaterSequence(const ClientUpdaterSequence&) = delete;
  ClientUpdaterSequence& operator=(const ClientUpdaterSequence&) = delete;

  // The sequence owns the step from now on.
  void append(ClientSingleUpdater* step);
  // True when every step ran or was skipped.
  bool Run();

 private:
  std::vector<ClientSingleUpdater*> m_steps;
};
