#pragma once
// The window's named commands: a table from command name to body. A call
// names a command and carries a JSON object of arguments; the dispatcher runs
// the body and hands its result to the caller's reply exactly once. Bodies of
// kind Sync run on the calling thread (the GUI thread in the program); bodies
// of kind Async run on a thread of their own, and their reply is called from
// that thread. Knows nothing of GTK.

#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

class App;

// A command's result as JSON text, ready to hand to the page. Bodies that
// reply large lists write the text directly instead of building a document.
struct JsonReply {
  std::string text = "null";

  static JsonReply null() { return {}; }
  static JsonReply of(const nlohmann::ordered_json& value);
  static JsonReply of(const nlohmann::json& value);
  static JsonReply raw(std::string json_text) { return JsonReply{std::move(json_text)}; }
};

// A body's outcome: its result (null for none), or its error text.
using CommandResult = std::expected<JsonReply, std::string>;
using CommandBody = std::function<CommandResult(App& app, const nlohmann::json& args)>;
using CommandReply = std::move_only_function<void(CommandResult)>;

enum class CommandKind {
  Sync,   // runs at once on the thread that delivered the call
  Async,  // waits on the network: runs on its own thread
};

class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Waits for the async bodies still running.
  ~Dispatcher();

  void add(std::string name, CommandKind kind, CommandBody body);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // Runs the command called name (matched byte for byte). Returns false, and
  // leaves reply uncalled, when no command has that name: the caller rejects
  // the call with not_found_text(). Otherwise reply is called exactly once:
  // before invoke() returns for a Sync body, later from the body's own thread
  // for an Async one.
  bool invoke(App& app, std::string_view name, nlohmann::json args, CommandReply reply);

 private:
  struct Command {
    CommandKind kind;
    CommandBody body;
  };
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_finished_tasks();  // with tasks_mutex_ held

  std::map<std::string, Command, std::less<>> commands_;
  std::mutex tasks_mutex_;
  std::list<Task> tasks_;
};

// The shell's rejection of a call whose name matches no command.
std::string command_not_found_text(std::string_view name);

// Argument decoding shared by the command bodies. Every argument is
// required: a missing key, a null or a value of another JSON type is
// rejected with a text that names the key and the command and carries the
// JSON reader's own message.
std::expected<std::string, std::string> text_arg(const nlohmann::json& args,
                                                 std::string_view command, std::string_view key);
std::expected<std::vector<std::string>, std::string> texts_arg(const nlohmann::json& args,
                                                               std::string_view command,
                                                               std::string_view key);
std::expected<bool, std::string> flag_arg(const nlohmann::json& args, std::string_view command,
                                          std::string_view key);

// Fills the table with the program's commands (commands/command_table.cpp).
void register_commands(Dispatcher& dispatcher);

}  // namespace nimbrel
