// A TCP proxy of the test's own on 127.0.0.1, between a client and a real
// server, that the test can cut: how a test takes a shared server (the
// database other tests use) away from its own client only.
//
// While cut, the open connections are closed and new ones are accepted and
// closed at once, as a server that went down would look; Restore lets them
// through again. FailOn breaks a link at a request, as a network that fails
// now and then. One thread of its own moves the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace tests::support {

class TcpProxy {
 public:
  // Forwards a free port of 127.0.0.1 to host:port.
  TcpProxy(std::string host, int port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // The port clients connect to; 0 when the proxy could not listen.
  int port() const { return port_; }
  void Cut();
  void Restore();
  // While held, new connections are taken but get no answer yet, as a server
  // still starting up; Release passes them on.
  void Hold();
  void Release();
  // Connections taken while held and not passed on yet.
  size_t Waiting() const { return waiting_.load(); }

  enum class Fault {
    kDropRequest,  // the link closes before the request reaches the server
    kLoseReply,    // the server gets the request; the link closes once it answers
  };
  // The next times requests holding needle (within one read of the client's
  // bytes) meet the fault; those after them pass.
  void FailOn(std::string needle, Fault fault, int times = 1);
  // How many requests have met that fault since FailOn.
  int Struck() const { return struck_.load(); }

 private:
  void serve();
  void wake();

  std::string host_;
  int target_port_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> held_{false};
  std::atomic<size_t> waiting_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> generation_{0};  // bumped by each Cut: the serving thread drops its links
  std::mutex fault_mu_;             // guards needle_, fault_ and faults_
  std::string needle_;
  Fault fault_ = Fault::kDropRequest;
  int faults_ = 0;  // still to come
  std::atomic<int> struck_{0};
  std::thread thread_;
};

}  // namespace tests::support
