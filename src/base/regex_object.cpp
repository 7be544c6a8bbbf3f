// ECMAScript patterns over characters with std::wregex: pattern and subject are turned into
// the platform's wide text at this edge (UTF-32 on Linux; UTF-16 on Windows, where a
// character beyond U+FFFF is two units to the matcher), so "[中]" is one character, not two
// bytes. Match texts are cut out of the UTF-8 subject at the characters' byte offsets, so
// they hold the subject's own bytes, ill-formed ones included.
//
// libstdc++'s backtracking matcher recurses once per character it consumes, so a long
// subject overflows an ordinary thread stack (near 6,000 characters in a Windows program).
// Every compile and match of a longer pattern or subject therefore runs on a thread of its
// own with a large stack (short ones on the caller's), and subjects too long even for that
// go to the library's polynomial matcher, which does not recurse per character. That
// matcher prefers the longest match where backtracking takes the first alternative that
// succeeds (lazy quantifiers, "a|ab"); for the greedy patterns this system uses both give
// the same answer. Patterns with back-references cannot use it, so on long subjects they
// give a clean false.
#include "base/regex_object.h"

#include "base/codecs.h"

#include <functional>
#include <locale>
#include <regex>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <pthread.h>
#endif

namespace zorulua {

namespace {

// Reserved, not committed: only what the recursion reaches is ever backed by memory.
constexpr std::size_t kStackBytes = std::size_t{256} << 20;
// Backtracking costs from a few hundred bytes (".+") to about a kilobyte (a repeated group)
// of stack per character in a Windows program; this leaves a wide margin.
constexpr std::size_t kBacktrackLimit = 32 * 1024;

const std::string kQuoteMarker = "#引号";

// The library reads a back-reference number or a repeat count into a long without a check,
// so a long run of digits there overflows it (undefined; in practice another number, on
// Windows already past nine digits). Such a pattern is refused like one that does not
// compile.
bool HasOverlongNumber(const std::string& pattern) {
  auto digits = [&](std::size_t at) {
    std::size_t n = 0;
    while (at + n < pattern.size() && pattern[at + n] >= '0' && pattern[at + n] <= '9') ++n;
    return n;
  };
  constexpr std::size_t kMaxDigits = 9;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (digits(i + 1) > kMaxDigits) return true;
      ++i;  // the escaped character
    } else if (pattern[i] == '{') {
      std::size_t first = digits(i + 1);
      if (first > kMaxDigits) return true;
      std::size_t after = i + 1 + first;
      if (after < pattern.size() && pattern[after] == ',' && digits(after + 1) > kMaxDigits)
        return true;
    }
  }
  return false;
}

#ifdef _WIN32
unsigned __stdcall Trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 0;
}

bool RunOnLargeStack(std::function<void()> job) {
  // A reservation only: pages are committed as the recursion reaches them.
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(kStackBytes), Trampoline,
                                          &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!handle) return false;
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return true;
}
#else
void* Trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

bool RunOnLargeStack(std::function<void()> job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
                       pthread_create(&thread, &attr, Trampoline, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}
#endif

// A pattern and a subject both this short (wide units) are compiled and matched on the
// calling thread: a few hundred kilobytes of stack at the very worst (a kilobyte a character
// of either), where every thread of ours has a megabyte or more. Starting the large-stack
// thread costs about a millisecond under Wine, on every search of an editor's title.
constexpr std::size_t kCallerStackUnits = 256;

bool RunWithStackFor(std::size_t patternUnits, std::size_t subjectUnits,
                     std::function<void()> job) {
  if (patternUnits <= kCallerStackUnits && subjectUnits <= kCallerStackUnits) {
    job();
    return true;
  }
  return RunOnLargeStack(std::move(job));
}

// Offset and length of a match or sub-match, in wide units; offset -1 when the group took
// no part.
using Span = std::pair<std::ptrdiff_t, std::ptrdiff_t>;

void AppendUnits(char32_t cp, std::wstring& out) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

// The subject as wide text, with the byte offset in the UTF-8 text where each unit starts
// (one more at the end). An ill-formed part becomes one U+FFFD that stands for its bytes.
void Widen(const std::string& utf8, std::wstring& wide, std::vector<std::size_t>& offsets) {
  wide.clear();
  offsets.clear();
  wide.reserve(utf8.size());
  offsets.reserve(utf8.size() + 1);
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t cp;
    const std::size_t n = DecodeUtf8At(utf8, at, cp);
    const std::size_t before = wide.size();
    AppendUnits(cp == kIllFormedUtf8 ? char32_t{0xFFFD} : cp, wide);
    offsets.insert(offsets.end(), wide.size() - before, at);
    at += n;
  }
  offsets.push_back(utf8.size());
}

}  // namespace

struct RegexObject::Impl {
  std::string pattern;  // after the quote marker
  std::wstring widePattern;
  std::wregex::flag_type flags{};
  bool global = true;
  bool valid = false;  // the pattern compiled
  std::wregex backtracking;
  std::wregex polynomial;  // made on first need; unusable when the pattern has back-references
  bool polynomialTried = false, polynomialValid = false;
  std::string subject;  // the text the spans index, through offsets
  std::wstring wideSubject;
  std::vector<std::size_t> offsets;  // of each wide unit in subject, and of its end
  std::vector<std::vector<Span>> matches;

  // The matcher for a subject of this many wide units, or nullptr. Runs on the large stack.
  const std::wregex* EngineFor(std::size_t length) {
    if (!valid) return nullptr;
    if (length <= kBacktrackLimit) return &backtracking;
    if (!polynomialTried) {
      polynomialTried = true;
      try {
        polynomial.imbue(std::locale::classic());
        polynomial.assign(widePattern, flags | std::regex_constants::__polynomial);
        polynomialValid = true;
      } catch (...) {
        polynomialValid = false;
      }
    }
    return polynomialValid ? &polynomial : nullptr;
  }

  std::string Text(const Span& s) const {
    return s.first < 0 ? std::string() : Bytes(s.first, s.first + s.second);
  }
  // The subject's bytes from wide unit `from` to unit `to`.
  std::string Bytes(std::ptrdiff_t from, std::ptrdiff_t to) const {
    const std::size_t a = offsets[static_cast<std::size_t>(from)];
    return subject.substr(a, offsets[static_cast<std::size_t>(to)] - a);
  }
};

RegexObject::RegexObject() = default;
RegexObject::~RegexObject() = default;

bool RegexObject::Search(const std::string& pattern, const std::string& subject, bool caseSensitive,
                         bool multiline, bool global, bool quoteMarker) {
  try {
    // The matches of an earlier search go; a copy made from it keeps them.
    impl_.reset();
    auto impl = std::make_shared<Impl>();
    if (quoteMarker) {
      std::size_t from = 0;
      for (std::size_t at; (at = pattern.find(kQuoteMarker, from)) != std::string::npos;
           from = at + kQuoteMarker.size())
        impl->pattern.append(pattern, from, at - from).push_back('"');
      impl->pattern.append(pattern, from, std::string::npos);
    } else {
      impl->pattern = pattern;
    }
    impl->flags = std::wregex::ECMAScript;
    if (!caseSensitive) impl->flags |= std::wregex::icase;
    if (multiline) impl->flags |= std::wregex::multiline;
    impl->global = global;
    impl->subject = subject;
    impl->widePattern = Utf8ToWide(impl->pattern);
    Widen(subject, impl->wideSubject, impl->offsets);
    subject_ = subject;
    impl_ = impl;
    if (HasOverlongNumber(impl->pattern)) return false;  // refused: valid stays false

    bool ran = false;
    Impl* p = impl.get();
    const bool started = RunWithStackFor(p->widePattern.size(), p->wideSubject.size(), [p, &ran] {
      try {
        p->backtracking.imbue(std::locale::classic());
        p->backtracking.assign(p->widePattern, p->flags);
        p->valid = true;
      } catch (...) {
        return;  // a refused pattern
      }
      try {
        const std::wregex* re = p->EngineFor(p->wideSubject.size());
        if (!re) return;
        for (std::wsregex_iterator it(p->wideSubject.begin(), p->wideSubject.end(), *re), end;
             it != end; ++it) {
          std::vector<Span> spans;
          for (std::size_t k = 0; k < it->size(); ++k) {
            if ((*it)[k].matched)
              spans.emplace_back(it->position(k), it->length(k));
            else
              spans.emplace_back(-1, 0);
          }
          p->matches.push_back(std::move(spans));
          if (!p->global) break;
        }
        ran = true;
      } catch (...) {
        p->matches.clear();
      }
    });
    if (!started || !ran) {
      impl->matches.clear();
      return false;
    }
    return true;
  } catch (...) {
    if (impl_) impl_->matches.clear();
    return false;
  }
}

std::string RegexObject::MatchText(int n) const {
  if (!impl_ || n < 1 || static_cast<std::size_t>(n) > impl_->matches.size()) return "";
  return impl_->Text(impl_->matches[n - 1][0]);
}

int RegexObject::MatchCount() const { return impl_ ? static_cast<int>(impl_->matches.size()) : 0; }

std::string RegexObject::SubmatchText(int n, int k) const {
  if (!impl_ || n < 1 || static_cast<std::size_t>(n) > impl_->matches.size()) return "";
  const auto& spans = impl_->matches[n - 1];
  if (k < 1 || static_cast<std::size_t>(k) >= spans.size()) return "";
  return impl_->Text(spans[k]);
}

int RegexObject::SubmatchCount() const {
  if (!impl_ || impl_->matches.empty()) return 0;
  return static_cast<int>(impl_->matches[0].size()) - 1;
}

std::string RegexObject::ReplaceAll(const std::string& replacement) const {
  if (!impl_ || !impl_->valid) return "";
  try {
    std::string result;
    bool ran = false;
    Impl* p = impl_.get();
    const std::wstring format = Utf8ToWide(replacement);
    const bool started = RunWithStackFor(p->widePattern.size(), p->wideSubject.size(), [&] {
      try {
        const std::wregex* re = p->EngineFor(p->wideSubject.size());
        if (!re) return;
        // Between the matches the subject's own bytes stay as they are.
        std::ptrdiff_t done = 0;
        const auto begin = p->wideSubject.cbegin();
        for (std::wsregex_iterator it(begin, p->wideSubject.cend(), *re), end; it != end; ++it) {
          result += p->Bytes(done, it->position(0));
          result += WideToUtf8(it->format(format));
          done = it->position(0) + it->length(0);
          if (!p->global) break;
        }
        result += p->Bytes(done, static_cast<std::ptrdiff_t>(p->wideSubject.size()));
        ran = true;
      } catch (...) {
      }
    });
    return started && ran ? result : "";
  } catch (...) {
    return "";
  }
}

std::string RegexObject::GetPattern() const { return impl_ ? impl_->pattern : ""; }

std::unique_ptr<RegexObject> RegexObject::Copy() const {
  auto copy = std::make_unique<RegexObject>();
  copy->impl_ = impl_;
  copy->subject_ = subject_;
  return copy;
}

}  // namespace zorulua
