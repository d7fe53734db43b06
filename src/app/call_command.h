#pragma once
// `tessaly call`: the bridge's command-line face.
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tessaly::bridge {
class Dispatcher;
}

namespace tessaly::app {

// args are the words after "call". Returns the process exit status.
int RunCallCommand(const std::vector<std::string>& args);

// One call on a dispatcher that `addRows` fills; its answer envelope goes
// to `out`. Returns 0 for code 0, 1 for another code, 2 when no answer came
// or the call faulted (also after answering).
int RunCallOnce(const std::string& cmd, const std::string& params, std::ostream& out,
                const std::function<void(bridge::Dispatcher&)>& addRows);

// The standard-input face on its own: reads lines [id, cmd, params] from
// `in`, runs them on a dispatcher that `addRows` fills and writes each answer
// to `out` as one line {"answer":ENVELOPE,"id":ID}. Lines run in order, each
// once the one before has its answer; with `concurrent` every line starts at
// once and answers come as they are ready. Returns 0 when every line was
// answered and no call faulted, else 2.
int RunCallLines(std::istream& in, std::ostream& out, bool concurrent,
                 const std::function<void(bridge::Dispatcher&)>& addRows);

}  // namespace tessaly::app
