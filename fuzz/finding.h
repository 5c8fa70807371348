#pragma once
// How a fuzz target reports what it found: the fault and the input that
// showed it go to standard error, then abort() ends the run, so libFuzzer
// keeps the input as a crash and a corpus replay under CTest fails loudly.
// Nothing is tolerated quietly: a target either finds its input sound or
// ends here.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nimbrel::fuzz {

// The bytes as printable text: ASCII as it is, everything else as \xNN.
std::string escape(std::string_view bytes);

// A part of a message that is made only when a check fails: the checks run
// for every input, and must cost next to nothing while they pass.
template <class F>
struct Lazy {
  F make;
};
template <class F>
Lazy<F> lazy(F make) {
  return {std::move(make)};
}
inline auto escaped(std::string_view bytes) {
  return lazy([bytes] { return escape(bytes); });
}

// One input under test.
class Findings {
 public:
  Findings(std::string_view target, std::string_view input) : target_(target), input_(input) {}

  [[noreturn]] void fail(std::string_view what) const;

  template <class... Args>
  void check(bool ok, fmt::format_string<Args...> what, Args&&... args) const {
    if (!ok) fail(fmt::format(what, std::forward<Args>(args)...));
  }

 private:
  std::string_view target_;
  std::string_view input_;
};

}  // namespace nimbrel::fuzz

template <class F>
struct fmt::formatter<nimbrel::fuzz::Lazy<F>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const nimbrel::fuzz::Lazy<F>& part, Context& ctx) const {
    const std::string text = part.make();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
