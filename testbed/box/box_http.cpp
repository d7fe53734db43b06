// The boxes' web API: login, the cloud configuration behind a token, and a
// few /testbed/ endpoints with which tests expire tokens, read counters and
// exercise the client's request rules.
#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "box.h"
#include "core/task.h"

namespace testbed::box {

namespace {

using tessaly::Json;

void envelope(httplib::Response& res, int code, const std::string& msg, const Json& data) {
  res.set_content(tessaly::dumpJson(Json{{"code", code}, {"msg", msg}, {"data", data}}), "application/json");
}

// The box a request was sent to; the wildcard listener serves them all.
std::string boxAddr(const httplib::Request& req) { return req.local_addr; }

void routeApi(httplib::Server& svr, Boxes& boxes) {
  svr.Post("/api/token", [&boxes](const httplib::Request& req, httplib::Response& res) {
    auto body = tessaly::parseJson(req.body);
    std::string user = body.ok() && body.value.is_object() ? body.value.value("username", "") : "";
    std::string pass = body.ok() && body.value.is_object() ? body.value.value("password", "") : "";
    Say("login at " + boxAddr(req) + " content-type " + req.get_header_value("Content-Type") + " body " + req.body);
    if (user != "admin" || pass != boxes.options().password) {
      envelope(res, 401, "username or password error", nullptr);
      return;
    }
    std::string token;
    bool known = boxes.with(boxAddr(req), [&](Box& b) {
      if (!b.webToken.empty()) b.staleTokens.insert(b.webToken);
      b.webToken = RandomHex(24);
      token = b.webToken;
      ++b.logins;
    });
    if (!known) {
      envelope(res, 404, "no box at " + boxAddr(req), nullptr);
      return;
    }
    envelope(res, 200, "", {{"token", token}});
  });

  svr.Get("/api/service/cloud/config", [&boxes](const httplib::Request& req, httplib::Response& res) {
    std::string given;
    std::vector<std::string> names;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "token") {
        given = v;
        names.push_back(k);
      }
    }
    Say("config at " + boxAddr(req) + " token " + given);
    int code = 200;
    std::string msg;
    Json data;
    boxes.with(boxAddr(req), [&](Box& b) {
      ++b.configCalls;
      for (const auto& n : names) b.tokenHeaderNames.push_back(n);
      if (b.alwaysExpired || b.staleTokens.count(given)) {
        code = 401;
        msg = b.expiredMsg;
      } else if (given.empty() || given != b.webToken) {
        code = 401;
        msg = "invalid token";
      } else {
        data = {{"username", b.username}, {"deviceId", b.username}, {"enable", true}};
      }
    });
    envelope(res, code, msg, data);
  });
}

void routeControl(httplib::Server& svr, Boxes& boxes) {
  // Expires the box's current token: later calls with it get `msg`
  // (default "token expired"); with always=1 every call does.
  svr.Post("/testbed/expire", [&boxes](const httplib::Request& req, httplib::Response& res) {
    boxes.with(boxAddr(req), [&](Box& b) {
      if (!b.webToken.empty()) b.staleTokens.insert(b.webToken);
      b.webToken.clear();
      b.expiredMsg = req.has_param("msg") ? req.get_param_value("msg") : "token expired";
      b.alwaysExpired = req.get_param_value("always") == "1";
    });
    Say("expired at " + boxAddr(req));
    envelope(res, 200, "", nullptr);
  });

  svr.Get("/testbed/stats", [&boxes](const httplib::Request& req, httplib::Response& res) {
    Box b = boxes.snapshot(boxAddr(req));
    envelope(res, 200, "",
             {{"logins", b.logins}, {"configCalls", b.configCalls}, {"tokenHeaderNames", b.tokenHeaderNames}});
  });

  // Answers what it received, with the envelope code and msg of the query.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    Json headers = Json::object();
    for (const auto& [k, v] : req.headers) headers[k] = v;
    int code = req.has_param("code") ? std::atoi(req.get_param_value("code").c_str()) : 200;
    envelope(res, code, req.get_param_value("msg"),
             {{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}});
  };
  svr.Get("/testbed/echo", echo);
  svr.Post("/testbed/echo", echo);
  svr.Put("/testbed/echo", echo);
  svr.Delete("/testbed/echo", echo);

  // Answers the query's body text as it is: not an envelope.
  svr.Get("/testbed/raw", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("body"), "text/plain");
  });

  // Sends the headers at once and the body after `ms` milliseconds.
  svr.Get("/testbed/slow", [](const httplib::Request& req, httplib::Response& res) {
    int ms = std::atoi(req.get_param_value("ms").c_str());
    res.set_chunked_content_provider("application/json", [ms](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::string body = "{\"code\":200}";
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  });
}

}  // namespace

bool StartHttp(Boxes& boxes) {
  auto svr = std::make_shared<httplib::Server>();
  routeApi(*svr, boxes);
  routeControl(*svr, boxes);
  if (!svr->bind_to_port("0.0.0.0", boxes.options().httpPort)) {
    Say("http bind error on port " + std::to_string(boxes.options().httpPort));
    return false;
  }
  tessaly::goTask("box-http", [svr] { svr->listen_after_bind(); });
  return true;
}

}  // namespace testbed::box
