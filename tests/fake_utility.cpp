// fake_utility - a scripted stand-in for EXPORT and IMPORT in process tests.
// Steered by FAKE_UTIL_DIR: it records every call's words in calls.log, keeps a
// copy of the file handed in (<n>.got) and the TMP it was given (<n>.tmp), and
// answers as the <n>.* files tell it (<n>.hold keeps a caller's killer alive
// for up to a minute, until <n>.release; <n>.say goes to its standard error).
// Files it writes get the modes that its umask gives, as a real utility's do.
// Exit 1 with a line on stderr when it cannot do what it was told.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::cerr << "fake_utility: " << what << "\n";
  return 1;
}

// readNumber - the first integer in file p, or fallback when there is none.
long readNumber(const fs::path& p, long fallback) {
  std::ifstream in(p);
  long n = 0;
  if (in && (in >> n)) return n;
  return fallback;
}

bool copyOver(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const char* d = std::getenv("FAKE_UTIL_DIR");
  if (d == nullptr || *d == '\0') return fail("FAKE_UTIL_DIR is not set");
  const fs::path dir(d);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("FAKE_UTIL_DIR is not a directory: " + dir.string());

  // 1. the call number
  const long n = readNumber(dir / "count", 0) + 1;
  {
    std::ofstream out(dir / "count", std::ios::trunc);
    out << n << "\n";
    if (!out) return fail("cannot write count");
  }
  const std::string pre = std::to_string(n);

  // 2. the words as received
  std::string line = fs::path(argc > 0 ? argv[0] : "").filename().string();
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  {
    std::ofstream log(dir / "calls.log", std::ios::app);
    log << line << "\n";
    if (!log) return fail("cannot write calls.log");
  }

  // 2a. the TMP it was given, when any
  if (const char* tmp = std::getenv("TMP"); tmp != nullptr) {
    std::ofstream out(dir / (pre + ".tmp"));
    out << tmp << "\n";
  }

  // 3. the file argument
  fs::path f;
  bool haveFile = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '@') {
      f = fs::path(argv[i] + 1);
      haveFile = true;
      break;
    }
  }

  // 4. what was handed in
  if (haveFile && fs::exists(f, ec) && !copyOver(f, dir / (pre + ".got")))
    return fail("cannot copy " + f.string());

  // 5. kill the caller; with <n>.hold, live on until <n>.release exists
  if (fs::exists(dir / (pre + ".kill"), ec)) {
    kill(getppid(), SIGKILL);
    if (fs::exists(dir / (pre + ".hold"), ec)) {
      for (int i = 0; i < 6000 && !fs::exists(dir / (pre + ".release"), ec); ++i) usleep(10000);
    }
    return 0;
  }

  // 6. die by a signal
  if (fs::exists(dir / (pre + ".signal"), ec)) {
    const long sig = readNumber(dir / (pre + ".signal"), SIGKILL);
    std::signal(static_cast<int>(sig), SIG_DFL);
    raise(static_cast<int>(sig));
    return fail("still alive after signal " + std::to_string(sig));
  }

  if (haveFile) {
    // 7. the answer file
    if (fs::exists(dir / (pre + ".out"), ec)) {
      if (!copyOver(dir / (pre + ".out"), f)) return fail("cannot write " + f.string());
    } else if (fs::exists(dir / (pre + ".nofile"), ec)) {
      fs::remove(f, ec);
    } else if (!fs::exists(f, ec)) {
      std::ofstream touch(f);
      if (!touch) return fail("cannot create " + f.string());
    }
    const fs::path fdir = f.has_parent_path() ? f.parent_path() : fs::path(".");

    // 8. detached attachments
    if (fs::is_directory(dir / (pre + ".files"), ec)) {
      for (const auto& e : fs::directory_iterator(dir / (pre + ".files"), ec)) {
        if (!copyOver(e.path(), fdir / e.path().filename()))
          return fail("cannot copy " + e.path().string());
      }
    }

    // 9. the undeliverable-mail file
    if (fs::exists(dir / (pre + ".und"), ec) &&
        !copyOver(dir / (pre + ".und"), fdir / "PELMAR.UND"))
      return fail("cannot write PELMAR.UND");
  }

  // 10. a line of its own on standard error
  if (fs::exists(dir / (pre + ".say"), ec)) {
    std::ifstream say(dir / (pre + ".say"));
    std::cerr << say.rdbuf();
  }

  // 11. the exit code
  return static_cast<int>(readNumber(dir / (pre + ".rc"), 0));
}
