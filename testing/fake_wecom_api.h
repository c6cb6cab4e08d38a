// A loopback fake of the WeCom server API and of the hosts that serve the
// media of AI-bot messages, for tests and benchmarks.
//
// It serves "GET /cgi-bin/gettoken?corpid=&corpsecret=" for the corps it
// was given and "POST /cgi-bin/media/upload?access_token=&type=" with the
// multipart form parsed (tokens it handed out are accepted), both in the
// service's JSON answers. Every call is recorded. The next answer of either
// path can be scripted (any status and body). Media is served under
// "/media/<name>" as registered: bytes, Content-Disposition, status, or a
// redirect. Encrypted media comes from Debian's python3-cryptography, an
// independent AES implementation.
//
//   fake::WeComAPIServer api;
//   api.Start();
//   api.AddCorp("corp1", "s3cret", "tok-1");
//   api.AddMedia("a.jpg", fake::WeComEncrypt(key, "bytes"), "attachment; filename=a.jpg");
//   ... DownloadMedia(ctx, {api.MediaURL("a.jpg"), base64(key)}) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvel::fake {

// AES-256-CBC of plain under key (32 bytes), the IV being its first 16
// bytes, by python3-cryptography. pad: PKCS#7 to a multiple of 32 bytes, as
// the service pads; otherwise plain must be whole 16-byte blocks and is
// encrypted as it is. Empty after a failure (which the test reports).
std::string WeComEncrypt(const std::string& key, const std::string& plain, bool pad = true);
// The same for many texts in one run of the interpreter.
std::vector<std::string> WeComEncryptAll(const std::string& key, const std::vector<std::string>& plains,
                                         bool pad = true);

struct WeComFilePart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string content;
};

struct WeComAPICall {
  std::string method;
  std::string path;  // "gettoken", "media/upload", or "media/<name>"
  std::map<std::string, std::string> query;
  std::string contentType;  // the request's Content-Type
  std::vector<WeComFilePart> files;  // media/upload: the form's file parts
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WeComAPIAnswer {
  int status = 200;
  std::string body;
  bool cut = false;  // write the body, then drop the connection short of its length
};

class WeComAPIServer {
 public:
  WeComAPIServer();
  ~WeComAPIServer();
  WeComAPIServer(const WeComAPIServer&) = delete;
  WeComAPIServer& operator=(const WeComAPIServer&) = delete;

  // Starts listening on 127.0.0.1; returns once connections are accepted.
  void Start();
  void Stop();
  int Port() const;
  // "http://127.0.0.1:<port>", the server API's base.
  std::string BaseURL() const;

  // gettoken with this id and secret answers the token; other pairs get
  // errcode 40001.
  void AddCorp(const std::string& corpID, const std::string& secret, const std::string& token);
  // The next call of "gettoken" or "media/upload" gets this answer.
  void Script(const std::string& path, WeComAPIAnswer answer);

  // Serves body (200) under /media/<name>, with this Content-Disposition
  // when not empty.
  void AddMedia(const std::string& name, std::string body, const std::string& disposition = "");
  // Serves this status and body under /media/<name>.
  void AddMediaStatus(const std::string& name, int status, std::string body);
  // Answers /media/<name> with 302 to location.
  void AddRedirect(const std::string& name, const std::string& location);
  // Serves /media/<name> with a Content-Length of this many bytes, writing
  // them as long as the client reads.
  void AddMediaAnnounced(const std::string& name, uint64_t length);
  // The body bytes written so far under /media/<name>.
  uint64_t Served(const std::string& name) const;
  std::string MediaURL(const std::string& name) const;

  std::vector<WeComAPICall> Calls() const;
  std::vector<WeComAPICall> Calls(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::fake
