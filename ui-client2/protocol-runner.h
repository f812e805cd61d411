// One NAS request of pellora on a thread of its own: a runner opens a channel from the stored
// connection, builds its request, runs the exchange and acts on the answer. A ProtocolTask
// carries one runner at a time and deletes it after its job.
#pragma once
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

#include "pobject.h"
#include "system-db.h"
#include "ustring.h"
#include "version-data.h"

class Channel;
class PStream;

class ProtocolRunner : public QObject {
  Q_OBJECT

 public:
  explicit ProtocolRunner(const PathInfo& path_info);
  ~ProtocolRunner() override;

  // The text of a shared error code in the open-failure line; "Unknown error" outside 0..-33.
  static const char* errorText(int code);

 signals:
  void sigUpdateProgress_StartToDownloadTask(uint64_t progress, uint64_t total);
  void sigJobDone_StartToDownloadTask(int code);

 public slots:
  void slotStartTask_StartFromDownloadTask();
  // Runs on the aborting thread: the channel watches the flag and gives up.
  void slotAbortTask_StartFromDownloadTask();
  // Runs on the task's timer thread while the job works on the runner's.
  void slotUpdateProgress_StartFromTimer();

 protected slots:
  virtual int buildConnection();
  virtual void makeRequest() = 0;
  virtual int runProtocol(PObject& response) = 0;
  virtual void handleResponse(int rc, PObject& response);

 protected:
  // The shared steps of both runners: the stream into data\tmp, the exchange, the logs.
  int exchange(PObject& response, bool is_download);

  ConnectionEntry m_entry;
  uint64_t m_view_id;
  ustring m_relative_path;
  // Published for the timer's slot on another thread.
  std::atomic<PStream*> m_stream;
  Channel* m_channel;
  PObject m_request;
  // Shared with the channel, which reads it through AbortFlagSet.
  int m_abort_flag;
};

class DownloadRunner : public ProtocolRunner {
  Q_OBJECT

 public:
  DownloadRunner(const VersionData& version, const PathInfo& path_info, const QString& save_path);

 protected:
  void makeRequest() override;
  int runProtocol(PObject& response) override;
  void handleResponse(int rc, PObject& response) override;

 private:
  VersionData m_version;
  QString m_save_path;
};

class ShareLinkRunner : public ProtocolRunner {
  Q_OBJECT

 public:
  explicit ShareLinkRunner(const PathInfo& path_info);

 signals:
  void sigShowLink_StartToDownloadManager(QString base_name, QString link);
  void sigShareLinkFail_StartToDownloadManager(QString base_name);
  void sigShareLinkNoHost_StartToDownloadManager(QString base_name);

 protected:
  void makeRequest() override;
  int runProtocol(PObject& response) override;
  void handleResponse(int rc, PObject& response) override;
};
