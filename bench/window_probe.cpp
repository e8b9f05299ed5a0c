// Helper of bench/window.sh: starts the launcher on the current X display and times, from the exec,
// when its window ("Tavrolin") is mapped and when the page has been painted into it; then, after
// an idle wait, sums the proportional set size (PSS) of the launcher and all its descendants (the
// WebKit network and web processes) and ends the launcher with SIGTERM.
//
//   window_probe [--size WxH] [--idle S] [--timeout S] [--shot FILE.ppm] -- <launcher> <args...>
//
// "Painted" is read off the screen, not asked of the launcher: the window's pixels are fetched
// every few milliseconds and the page counts as painted once they hold more than a handful of
// colours (text, logo and anti-aliasing; a background fill, unpainted black or white are one
// colour each; after a resize, the corner the old content still fills does not count).
// --size waits for the window at that size (e.g. the main window) instead of the first size it
// is mapped at; --shot saves the window as it was when it counted as painted (and, with
// ".idle.ppm" appended to the name, after the idle wait). Output lines:
//   mapped=<s> painted=<s> size=<w>x<h> colours=<n>
//   process pid=<pid> name=<comm> pss_kb=<n> rss_kb=<n>
//   pss_kb=<sum> rss_kb=<sum> processes=<n>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The mapped top-level window titled exactly "Tavrolin", or 0.
Window FindWindow(Display* d) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n) == 0) return 0;
  Window found = 0;
  for (unsigned i = n; i-- > 0 && found == 0;) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      XWindowAttributes a{};
      if (std::strcmp(name, "Tavrolin") == 0 && XGetWindowAttributes(d, children[i], &a) != 0 &&
          a.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }  // the window may go away between calls

// Distinct pixel values in the window (stops counting at 64); with a file name, the window is also
// saved there (binary PPM). Pixels inside the top-left skip_w x skip_h corner are not counted.
int Colours(Display* d, Window w, int width, int height, int skip_w, int skip_h, const char* shot) {
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < height && seen.size() < 64; y += 2) {
    for (int x = 0; x < width && seen.size() < 64; x += 2) {
      if (x >= skip_w || y >= skip_h) seen.insert(XGetPixel(img, x, y));
    }
  }
  if (shot != nullptr) {
    if (FILE* f = std::fopen(shot, "wb")) {
      std::fprintf(f, "P6\n%d %d\n255\n", width, height);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const unsigned long px = XGetPixel(img, x, y);
          const unsigned char rgb[3] = {static_cast<unsigned char>((px & img->red_mask) >> 16),
                                        static_cast<unsigned char>((px & img->green_mask) >> 8),
                                        static_cast<unsigned char>(px & img->blue_mask)};
          std::fwrite(rgb, 1, 3, f);
        }
      }
      std::fclose(f);
    }
  }
  XDestroyImage(img);
  return static_cast<int>(seen.size());
}

std::map<int, int> Parents() {
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  return parent;
}

long Field(const std::string& text, const char* key) {
  const auto at = text.find(std::string("\n") + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + std::strlen(key) + 2, nullptr, 10);
}

void ReportMemory(int launcher) {
  const auto parent = Parents();
  std::vector<int> tree{launcher};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  long pss = 0, rss = 0;
  for (int pid : tree) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream rollup(dir + "/smaps_rollup"), comm(dir + "/comm");
    std::string text = "\n" + std::string((std::istreambuf_iterator<char>(rollup)), {});
    std::string name;
    std::getline(comm, name);
    const long p = Field(text, "Pss"), r = Field(text, "Rss");
    std::printf("process pid=%d name=%s pss_kb=%ld rss_kb=%ld\n", pid, name.c_str(), p, r);
    pss += p;
    rss += r;
  }
  std::printf("pss_kb=%ld rss_kb=%ld processes=%zu\n", pss, rss, tree.size());
}

}  // namespace

int main(int argc, char** argv) {
  int want_w = 0, want_h = 0;
  double idle = 0, timeout = 30;
  const char* shot = nullptr;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &want_w, &want_h);
    } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--shot") == 0 && i + 1 < argc) {
      shot = argv[++i];
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: window_probe [--size WxH] [--idle S] [--timeout S] [--shot FILE.ppm] -- <launcher> <args...>\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "window_probe: no X display\n");
    return 2;
  }
  XSetErrorHandler(&IgnoreXErrors);

  const auto t0 = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[i + 1], argv + i + 1);
    _exit(127);
  }
  int status = 0;
  double mapped = -1, painted = -1;
  int width = 0, height = 0, colours = 0;
  int first_w = 0, first_h = 0;  // the size the window was first mapped at
  while (painted < 0 && Since(t0) < timeout) {
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "window_probe: the launcher ended before its window was painted\n");
      return 1;
    }
    if (Window w = FindWindow(d); w != 0) {
      XWindowAttributes a{};
      XGetWindowAttributes(d, w, &a);
      if (first_w == 0) {
        first_w = a.width;
        first_h = a.height;
      }
      if (want_w == 0 || (a.width == want_w && a.height == want_h)) {
        if (mapped < 0) mapped = Since(t0);
        width = a.width;
        height = a.height;
        // After a resize the old content stays in the corner it filled: only the rest counts.
        const bool grew = first_w < width && first_h < height;
        colours = Colours(d, w, width, height, grew ? first_w : 0, grew ? first_h : 0, nullptr);
        if (colours > 8) {
          painted = Since(t0);
          if (shot != nullptr) Colours(d, w, width, height, 0, 0, shot);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int rc = 0;
  if (painted < 0) {
    std::fprintf(stderr, "window_probe: no painted window within %.0f s (mapped=%.3f colours=%d)\n", timeout, mapped,
                 colours);
    rc = 1;
  } else {
    std::printf("mapped=%.3f painted=%.3f size=%dx%d colours=%d\n", mapped, painted, width, height, colours);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    if (shot != nullptr) {
      if (Window w = FindWindow(d); w != 0) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, w, &a);
        Colours(d, w, a.width, a.height, 0, 0, (std::string(shot) + ".idle.ppm").c_str());
      }
    }
    ReportMemory(child);
  }
  std::fflush(stdout);
  XCloseDisplay(d);
  kill(child, SIGTERM);
  for (int n = 0; n < 200; ++n) {
    if (waitpid(child, &status, WNOHANG) == child) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return rc;
}
