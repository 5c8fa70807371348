/*
 * Implements the command table and its argument decoding. add files a kind and body under a name.
 * invoke looks the name up and either runs the body and replies at once (Sync), or starts a
 * jthread that does so (Async). That thread is kept in tasks_ with a done flag, which later Async
 * calls reap under tasks_mutex_; the destructor joins whatever is left. run_body turns exceptions
 * into error replies. The *_arg functions each decode one required argument through typed_arg.
 */
#include "commands/dispatcher.h"

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>


namespace nimbrel {

namespace {
// When dumping, invalid UTF-8 inside a string is replaced with U+FFFD instead of throwing, so a
// reply can always be serialized.
constexpr auto kReplaceInvalidUtf8 = nlohmann::json::error_handler_t::replace;
}  // namespace

JsonReply JsonReply::of(const nlohmann::ordered_json& value) {
  // Indent -1 gives compact text without newlines. false leaves non-ASCII characters unescaped.
  return raw(value.dump(-1, ' ', false, kReplaceInvalidUtf8));
}
JsonReply JsonReply::of(const nlohmann::json& value) {
  return raw(value.dump(-1, ' ', false, kReplaceInvalidUtf8));
}

// The tasks are swapped out under the mutex and destroyed outside it. Each jthread's destructor
// requests stop and joins, so this waits for every running Async body.
Dispatcher::~Dispatcher() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  // The jthreads join as the list goes.
}

void Dispatcher::add(std::string name, CommandKind kind, CommandBody body) {
  // Registering a name again replaces its kind and body.
  commands_.insert_or_assign(std::move(name), Command{kind, std::move(body)});
}

// std::less<> lets a string_view be looked up without building a std::string.
bool Dispatcher::contains(std::string_view name) const { return commands_.contains(name); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

namespace {

// A body that throws is a fault of that body; the page still gets its one
// reply, with the exception's text.
CommandResult run_body(const CommandBody& body, App& app, const nlohmann::json& args) {
  try {
    return body(app, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("command failed"));
  }
}

}  // namespace

bool Dispatcher::invoke(App& app, std::string_view name, nlohmann::json args, CommandReply reply) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (command.kind == CommandKind::Sync) {
    // For Sync, reply runs on the calling thread before invoke returns.
    reply(run_body(command.body, app, args));
    return true;
  }
  // The flag is shared by the thread and its Task, so reaping can test it without blocking on a
  // join.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mutex_);
  // Finished threads are cleaned up only here, on a later Async invoke, or by the destructor.
  reap_finished_tasks();
  tasks_.push_back(Task{
      std::jthread([&app, body = command.body, args = std::move(args), reply = std::move(reply),
                    done]() mutable {
        reply(run_body(body, app, args));
        // The release store pairs with the acquire load in reap_finished_tasks. A task counts as
        // done only after its reply has been called.
        done->store(true, std::memory_order_release);
      }),
      done});
  return true;
}

void Dispatcher::reap_finished_tasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it = tasks_.erase(it);  // joins a thread that has already finished its work
    } else {
      ++it;
    }
  }
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

namespace {

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

template <class T>
std::expected<T, std::string> typed_arg(const nlohmann::json& args, std::string_view command,
                                        std::string_view key) {
  // Arguments that are not an object, such as null or an array, are refused for every key.
  if (!args.is_object()) {
    return std::unexpected(argument_error(command, key, "the arguments are not a JSON object"));
  }
  auto it = args.find(key);
  if (it == args.end()) {
    // For example, set_token without "token" gets: invalid args `token` for command `set_token`:
    // command set_token missing required key token.
    return std::unexpected(
        argument_error(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  try {
    // get<T> throws for null, for a value of another JSON type, and, for a list, for any element
    // that is not a string. The reader's message is passed through.
    return it->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(argument_error(command, key, e.what()));
  }
}

}  // namespace

std::expected<std::string, std::string> text_arg(const nlohmann::json& args,
                                                 std::string_view command, std::string_view key) {
  return typed_arg<std::string>(args, command, key);
}

std::expected<std::vector<std::string>, std::string> texts_arg(const nlohmann::json& args,
                                                               std::string_view command,
                                                               std::string_view key) {
  return typed_arg<std::vector<std::string>>(args, command, key);
}

std::expected<bool, std::string> flag_arg(const nlohmann::json& args, std::string_view command,
                                          std::string_view key) {
  return typed_arg<bool>(args, command, key);
}

}  // namespace nimbrel
