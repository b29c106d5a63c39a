#pragma once
// Network namespaces for tests that put processes on networks of their own
// (named namespaces under /var/run/netns, made and removed with `ip`, which
// needs root). Only the namespaces a test makes, their veth pairs and their
// loopbacks carry its traffic.
//
// A thread may enter a namespace for a while (namespace_scope): sockets it
// makes meanwhile belong to that namespace for their whole life, whichever
// thread uses them later. That is how a fake of ours listens on 127.0.0.1
// inside a namespace, and how tcp_forwarder joins two namespaces' addresses.
//
// Every call blocks the calling thread; nothing here is for an executor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::testkit {

// Runs `program` (looked up on PATH) with `args` and waits for it: nothing,
// or what it wrote to its output and error streams when it did not exit 0.
result<void, std::string> run_program(const std::string& program, const std::vector<std::string>& args);

// Why this process cannot make network namespaces ("" when it can try):
// not root, or no `ip` program.
std::string namespaces_unavailable();

// One named network namespace with its loopback up. Removing it (the
// destructor) takes its veth ends with it, and with them their peers in
// other namespaces; processes still inside keep it alive unnamed until they
// end, so kill them first.
class network_namespace {
 public:
  // `ip netns add name`, then loopback up; the failure's text otherwise.
  static result<std::unique_ptr<network_namespace>, std::string> make(std::string name);
  ~network_namespace();
  network_namespace(const network_namespace&) = delete;
  network_namespace& operator=(const network_namespace&) = delete;

  const std::string& name() const noexcept { return name_; }
  // `ip -n <name> args...`.
  result<void, std::string> ip(std::vector<std::string> args) const;
  // Writes `value` to /proc/sys/net/<key> as this namespace sees it (e.g.
  // "ipv4/ip_forward"), from the calling thread while it is inside.
  result<void, std::string> set_net_setting(const std::string& key, const std::string& value) const;

 private:
  explicit network_namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Joins two namespaces with a veth pair: `a_if` in `a` with `a_cidr`
// (e.g. "10.77.1.1/30"), `b_if` in `b` with `b_cidr`, both up. Interface
// names are the namespaces' own, so they never meet another test's.
result<void, std::string> join_by_veth(const network_namespace& a, const std::string& a_if, const std::string& a_cidr,
                                       const network_namespace& b, const std::string& b_if,
                                       const std::string& b_cidr);

// Removes the namespaces named `prefix<pid>-...` whose process `pid` is gone
// (left by a test that was killed before its destructors ran).
void remove_stale_namespaces(const std::string& prefix);

// While it lives, the calling thread is in the namespace `name` ("" leaves
// it where it is); it returns to its own namespace on destruction. Throws
// when the namespace cannot be entered.
class namespace_scope {
 public:
  explicit namespace_scope(const std::string& name);
  ~namespace_scope();
  namespace_scope(const namespace_scope&) = delete;
  namespace_scope& operator=(const namespace_scope&) = delete;

 private:
  int home_ = -1;  // the thread's own namespace, to return to
};

// An IPv4 address and port inside one namespace ("" is the test's own).
struct netns_endpoint {
  std::string netns;
  std::string ip;
  std::uint16_t port = 0;
};

// A TCP relay of bytes for tests: listens at `from` and, for each accepted
// connection, connects to `to` and copies bytes both ways until either side
// ends (a half-close is passed on). One thread accepts; each connection has
// a thread per direction. The destructor stops listening, ends every
// connection and joins its threads. Throws when it cannot listen.
class tcp_forwarder {
 public:
  tcp_forwarder(netns_endpoint from, netns_endpoint to);
  ~tcp_forwarder();
  tcp_forwarder(const tcp_forwarder&) = delete;
  tcp_forwarder& operator=(const tcp_forwarder&) = delete;

  // Connections accepted so far.
  int accepted() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace cvn::testkit
