#include "support/tunnel_box.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "net/tcp.h"
#include "p2p/control_msg.h"
#include "p2p/proxy_client.h"

namespace testsupport {

using namespace tessaly;
using p2p::ConnResp;

void serveBoxStream(std::shared_ptr<p2p::yamux::Stream> s, std::shared_ptr<p2p::yamux::Session> mux_,
                    TunnelBox::Say say_, std::chrono::milliseconds dialDelay);

TunnelBox::TunnelBox(net::ConnPtr stream, Say say)
    : mux_(p2p::yamux::Session::Client(std::move(stream))), say_(std::move(say)) {
  if (!say_) say_ = [](const std::string&) {};
}

TunnelBox::~TunnelBox() { close(); }

void TunnelBox::close() {
  if (mux_) mux_->close();
}

bool TunnelBox::closed() const { return !mux_ || mux_->isClosed(); }

void TunnelBox::serve() {
  for (;;) {
    auto s = mux_->accept();
    if (!s.ok()) {
      say_("SESSION END " + s.err.text());
      return;
    }
    // Each stream holds what it uses, so it may outlive this object.
    goTask("box stream",
           [s = s.value, mux = mux_, say = say_, delay = dialDelay_] { serveBoxStream(s, mux, say, delay); });
  }
}

void serveBoxStream(std::shared_ptr<p2p::yamux::Stream> s, std::shared_ptr<p2p::yamux::Session> mux_,
                    TunnelBox::Say say_, std::chrono::milliseconds dialDelay) {
  auto req = p2p::ReadConnReq(*s);
  if (!req.ok()) {
    say_("BAD REQUEST " + req.err.text());
    s->close();
    return;
  }
  const std::string act = req.value.act, addr = req.value.addr;
  say_("REQUEST " + act + " " + addr);
  if (act == "ping") {
    p2p::WriteConnResp(*s, ConnResp{});
  } else if (act == "tcp") {
    if (dialDelay.count() > 0) std::this_thread::sleep_for(dialDelay);
    auto c = net::DialTcp(addr, std::chrono::seconds(5));
    if (!c.ok()) {
      p2p::WriteConnResp(*s, ConnResp{1, c.err.text()});
      s->close();
      return;
    }
    if (p2p::WriteConnResp(*s, ConnResp{})) {
      c.value->close();
      s->close();
      return;
    }
    p2p::IoDualCopy(c.value, s);
    say_("TCP END " + addr);
    return;
  } else if (act == "speedTestDown") {
    const long long n = std::atoll(addr.c_str());
    if (!p2p::WriteConnResp(*s, ConnResp{})) {
      std::string block(p2p::kTestBlock, 'd');
      for (long long sent = 0; sent < n; sent += static_cast<long long>(block.size())) {
        size_t len = static_cast<size_t>(std::min<long long>(static_cast<long long>(block.size()), n - sent));
        if (s->write(std::string_view(block.data(), len)).err) break;
      }
      s->closeWrite();
    }
  } else if (act == "speedTestUp") {
    const long long n = std::atoll(addr.c_str());
    if (!p2p::WriteConnResp(*s, ConnResp{})) {
      long long got = 0;
      std::vector<char> buf(16384);
      while (got < n) {
        auto r = s->read(buf.data(), static_cast<size_t>(std::min<long long>(n - got, 16384)));
        if (r.err) break;
        got += static_cast<long long>(r.value);
      }
      say_("SPEED UP " + std::to_string(got));
      if (got >= n) p2p::WriteConnResp(*s, ConnResp{});
    }
  } else if (act == "echoTest") {
    if (!p2p::WriteConnResp(*s, ConnResp{})) p2p::IoCopy(*s, *s);
  } else if (act == "terminate") {
    say_("TERMINATE");
    s->close();
    mux_->close();
    return;
  } else {
    p2p::WriteConnResp(*s, ConnResp{2, "unknown action " + act});
  }
  s->close();
}

}  // namespace testsupport
