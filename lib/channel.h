// The byte pipe of every network and local-IPC conversation: a TCP connection with a
// buffered stream, optional TLS, a time limit for every wait, an abort flag owned by the
// caller, and big-endian integer reads and writes.
#pragma once
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bio/bufferedio.h"
#include "ustring.h"
#include "win32.h"

namespace DedarApplication {
class Socket;
}

class AbortHandler;

typedef SOCKET CH_SOCK_T;
typedef HANDLE CH_FILE_T;

class Channel {
 public:
  // Progress of a file send; the object stream derives its reporters from it.
  class WriterProgressReporter {
   public:
    WriterProgressReporter() : bytes(0) {}
    virtual ~WriterProgressReporter() {}
    virtual void Report(uint64_t n) { bytes = n; }
    virtual uint64_t GetProgress() { return bytes; }

   protected:
    uint64_t bytes;
  };

  explicit Channel(size_t capacity);
  virtual ~Channel();

  // The local-domain-socket form: nothing to do on this platform; 0.
  virtual int Open(const char* path);
  // Adopts a connected socket. 0, -3 (socket option), -4 (already open, invalid handle).
  virtual int Open(CH_SOCK_T fd, bool nonblock);
  // Connects to a numeric IPv4 or IPv6 address. 0, -2 (connect), -3, -4 (no address or a
  // port outside 0..65535).
  virtual int Open(const char* ip, int port);
  virtual void Close();
  virtual void SetTimeout(uint32_t seconds);
  virtual void SetFlag(int* flag);
  // 0, -2 (closed, handshake failed), -24 (certificate, host name or pin refused).
  virtual int ConvertToSSLChannel(bool is_server);
  virtual int ReadByte(uint8_t* v);
  virtual int ReadInt16(uint16_t* v);
  virtual int ReadInt32(uint32_t* v);
  virtual int ReadInt64(uint64_t* v);
  virtual int WriteByte(uint8_t v);
  virtual int WriteInt16(uint16_t v);
  virtual int WriteInt32(uint32_t v);
  virtual int WriteInt64(uint64_t v);
  virtual int Read(char* buf, size_t len);
  // Exactly `len` bytes or nothing: 0 with got = len, or -2.
  virtual int Read(char* buf, size_t len, size_t& got);
  virtual int Write(const char* buf, size_t len);
  // 0 when exactly `length` bytes were sent, else -2.
  virtual int Sendfile(CH_FILE_T file, uint64_t offset, uint64_t length,
                       WriterProgressReporter* reporter);
  // Bytes that can still be written before the buffered ones must leave: a Sendfile of at
  // most this many bytes joins them and what follows in one write.
  virtual size_t WriteRoom() const;
  virtual void ClearRead();
  virtual void ClearWrite();
  virtual int FlushWrite(int want);
  virtual int GetPeerInfo(std::string& ip, int& port) const;
  virtual bool IsClosed() const;
  virtual uint64_t Convert(uint64_t v);
  virtual uint32_t Convert(uint32_t v);
  virtual uint16_t Convert(uint16_t v);
  virtual CH_SOCK_T CreateSocketAndConnectWithTimeout(const char* ip, int port);

  void SetAllowUntrust(bool allow) { m_is_allowing_untrust = allow; }
  bool IsAllowingUntrust() const { return m_is_allowing_untrust; }
  void SetSSLHostname(const ustring& name) { m_ssl_hostname = name; }
  static void SetVerifyCAPath(const ustring& path);
  // The CA file (a Windows path) that verifying channels load; other TLS clients of the
  // program verify against it too.
  static ustring GetVerifyCAPath() { return m_ca_path; }
  // For start-up: 0 when the CA file can be read and holds a certificate; otherwise a
  // warning line "CA file [path] cannot be used: cause" and -1.
  static int CheckVerifyCAPath();
  static void SetCERTPath(std::string path);
  static void SetPriKeyPath(std::string path);
  DedarApplication::BufferedIOBase* CreateSSLSocket(bool is_server);
  DedarApplication::BufferedIOBase* CreateSSLClient(bool allow_untrust, ustring hostname);
  DedarApplication::BufferedIOBase* CreateSSLServer();
  int CreateBufferIO();

  // Certificate pinning. The fingerprint is the SHA-256 of the peer certificate's DER form
  // as 64 lower-case hex digits; empty while the channel is not a TLS client channel.
  std::string GetPeerCertFingerprint() const;
  // When set (non-empty), a client conversion accepts only a peer certificate with this
  // fingerprint, whether or not untrusted certificates are allowed; a mismatch is -24.
  // Kept across Close and Open; an empty text removes the pin.
  void SetPinnedCertFingerprint(const std::string& sha256_hex) { m_pinned_fingerprint = sha256_hex; }
  const std::string& GetPinnedCertFingerprint() const { return m_pinned_fingerprint; }
  bool IsSSL() const { return m_isSSL; }
  // The connected socket, INVALID_SOCKET while closed (for socket options and tests).
  CH_SOCK_T GetSocket() const;

 protected:
  size_t capacity;
  struct timeval m_timeout;
  uint32_t channel_timeout;
  AbortHandler* abort_handler;
  bool m_isSSL;
  bool m_is_allowing_untrust;
  ustring m_ssl_hostname;
  DedarApplication::BufferedIOBase* m_bio;
  DedarApplication::Socket* m_socket;
  std::string m_pinned_fingerprint;
  std::string m_peer_fingerprint;

  static ustring m_ca_path;
  static std::string m_cert_path;
  static std::string m_key_path;

 private:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
};

// The channel's controller of its buffered stream: the caller's abort flag and, during a
// file send, the progress reporter.
class AbortHandler : public DedarApplication::BufferedIOController {
 public:
  AbortHandler() : flag(nullptr), reporter(nullptr) {}
  bool abort() const override;
  void updateRead(size_t) override {}
  void updateWrite(size_t n) override;
  void setFlag(int* f) { flag = f; }
  int* getFlag() const { return flag; }
  void setWriteProgressReporter(Channel::WriterProgressReporter* r) { reporter = r; }

 private:
  int* flag;
  Channel::WriterProgressReporter* reporter;
};
