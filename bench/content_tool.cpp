// Helper of bench/content.sh: generates a test client, serves files over loopback HTTP (with
// ranges) and runs the launcher's scan, verified download and parallel bootstrap download on them.
//
//   content_tool gen-client <dir> <files> <total-bytes>     writes <dir>/alpha/... and <dir>/manifest.json
//   content_tool gen-file <path> <bytes>                     prints the SHA-256
//   content_tool serve <dir> <port-file> [bytes/s]           serves <dir> until killed, optionally
//                                                            capping each connection (a far CDN)
//   content_tool scan <data-root> <manifest.json>            CollectMissingFiles over the client
//   content_tool download <url> <dest> <sha256> <size>       transfer::Download
//   content_tool parallel <url> <dest> <size> <workers>      Service::DownloadFileParallelResume
//   content_tool install <content-base> <data-root> <server> [workers]
//                                                            fresh install of a server's client files
//                                                            (manifest, scan, SyncFiles)
//   content_tool curl-lists <content-base> <server> <dir>    the same files as a curl config
//                                                            (<dir>/curl.cfg) and a sha256sum list
//                                                            (<dir>/sha256.txt, paths below <dir>/files)
//   content_tool bootstrap-info <content-base> <server>      "<url> <size>" of the server's bootstrap archive
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/sha256.h"
#include "launcher/launcher.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

// Read from the steady clock, so spans stay right when the system time is changed; a value means
// something only as the difference of two calls.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Fills buf with cheap pseudo-random bytes (incompressible enough for hashing and transfer).
void Fill(std::string& buf, uint64_t& state) {
  // The buffer is filled as whole 8-byte words, so its size should be a multiple of 8: up to 7
  // bytes at the end would otherwise keep their old content.
  auto* words = reinterpret_cast<uint64_t*>(buf.data());
  for (size_t i = 0; i < buf.size() / 8; ++i) {
    // The state is carried over to the next call, so successive blocks continue one sequence. It
    // must not be zero: these shifts and XORs turn zero into zero for good.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
}

// Creates the parent directories, replaces an existing file and returns the hex SHA-256. The
// digest is built from the same blocks that go to the file, so nothing is read back; the same size
// and seed give the same bytes.
std::string WriteRandom(const fs::path& path, int64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  core::Sha256 h;
  std::string buf(1 << 20, '\0');
  // The added 1 keeps seed 0 from starting the generator at zero; seed 1 starts it at 2654435762.
  uint64_t state = seed * 2654435761u + 1;
  // A size of 0 skips the loop and leaves an empty file, with the digest of empty input.
  for (int64_t left = size; left > 0;) {
    Fill(buf, state);
    // The last block is cut to what is left: 1,500,000 bytes are written as 1,048,576 and then
    // 451,424, though the whole buffer is refilled each time.
    const size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size())));
    h.Update(std::string_view(buf.data(), n));
    (void)core::WriteAll(fd.get(), std::string_view(buf.data(), n));
    left -= int64_t(n);
  }
  return h.HexDigest();
}

// The fixed seed makes the sizes repeatable for the same arguments and standard library, so runs
// can be compared.
int GenClient(const fs::path& dir, int files, int64_t total) {
  std::mt19937_64 rng(42);
  // Sizes spread around the mean (a game client mixes small configs with large jars).
  std::vector<double> weights(static_cast<size_t>(files));
  double sum = 0;
  // Each weight is stored and summed in one step. The 0.05 gives even the smallest draw a
  // noticeable share of the total.
  for (auto& w : weights) sum += (w = std::exponential_distribution<double>(1.0)(rng) + 0.05);
  core::Json list = core::Json::array();
  int64_t written = 0;
  for (int i = 0; i < files; ++i) {
    // Shares are rounded down and the last file takes the remainder: a total of 100 over three
    // equal weights gives 33, 33 and 34.
    int64_t size = i + 1 == files ? total - written : int64_t(double(total) * weights[size_t(i)] / sum);
    // No file is empty, so a total smaller than the number of files is exceeded: 2 bytes over
    // three equal weights become three files of 1 byte.
    size = std::max<int64_t>(size, 1);
    written += size;
    // Files are spread over 50 directories by index, so file 73 becomes mods/d23/f73.jar. The path
    // is relative to the alpha directory, as the manifest lists it.
    const std::string rel = "mods/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".jar";
    // Every file gets a seed of its own, so files of equal size do not simply repeat one another's
    // content.
    const std::string sha = WriteRandom(dir / "alpha" / rel, size, uint64_t(i) + 1);
    list.push_back({{"path", rel}, {"size", size}, {"sha256", sha}});
  }
  // Written after the files, since it needs their digests; whether this write succeeds decides the
  // exit code.
  core::Json manifest{{"serverCode", "alpha"}, {"files", list}};
  return core::WriteFileAtomic(dir / "manifest.json", core::DumpCompact(manifest)) ? 0 : 1;
}

int Serve(const fs::path& dir, const fs::path& port_file, double rate) {
  httplib::Server server;
  // The handler refers to the arguments of this function, which stay alive because
  // listen_after_bind blocks below. The pattern needs at least one character after the slash, so
  // "/" itself matches nothing.
  server.Get("/(.+)", [&](const httplib::Request& req, httplib::Response& res) {
    const fs::path path = dir / std::string(req.matches[1]);
    // The content provider runs after this handler has returned, so the descriptor and the two
    // pacing values are held by shared pointers that the provider copies.
    auto fd = std::make_shared<core::Fd>(::open(path.c_str(), O_RDONLY));
    struct stat st {};
    if (!*fd || ::fstat(fd->get(), &st) != 0) {
      res.status = 404;
      return;
    }
    // Start time and byte count belong to one request, so parallel range requests are each paced
    // on their own.
    auto start = std::make_shared<double>(Now());
    auto sent = std::make_shared<double>(0);
    // Smaller blocks keep the pauses of a capped transfer short: at 1,000,000 bytes/s a block of
    // 262,144 bytes stands for about 0.26 s.
    const size_t block = rate > 0 ? (256 << 10) : (1 << 20);
    // With the full size known, httplib answers Range requests itself and calls the provider with
    // the offsets of the requested part.
    res.set_content_provider(size_t(st.st_size), "application/octet-stream",
                             [fd, start, sent, rate, block](size_t offset, size_t length, httplib::DataSink& sink) {
                               // One buffer per server thread, as large as the biggest block, so
                               // concurrent responses never share it and it is not allocated again
                               // for each block.
                               thread_local std::string buf(1 << 20, '\0');
                               if (rate > 0) {
                                 // Time the sent bytes should have taken, less the time that has
                                 // passed: 524,288 bytes at 1,000,000 bytes/s after 0.2 s gives a
                                 // pause of about 0.32 s. The first block goes out at once, as
                                 // nothing has been sent yet.
                                 const double ahead = *sent / rate - (Now() - *start);
                                 if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
                               }
                               // pread takes its own offset and leaves the file position alone. A
                               // short read is fine: the provider is called again for the rest.
                               const ssize_t n = ::pread(fd->get(), buf.data(), std::min(length, block), off_t(offset));
                               // Returning false breaks off the response, on a read error or when
                               // the file has become shorter than the announced size.
                               if (n <= 0) return false;
                               *sent += double(n);
                               return sink.write(buf.data(), size_t(n));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // The socket is bound before its port is published, and the temporary stream is closed at the
  // end of this statement, so the number is in the file before the blocking call below.
  std::ofstream(port_file) << port;
  server.listen_after_bind();
  return 0;
}

// The exit code doubles as a check: 0 needs a scan that succeeds and finds nothing pending, so an
// incomplete client gives 1 even though its timing is printed.
int Scan(const fs::path& data_root, const fs::path& manifest_path) {
  auto doc = core::ParseJson(core::ReadFile(manifest_path).value()).value();
  auto manifest = launcher::DecodeManifest(core::DumpCompact(doc)).value();
  launcher::Service svc({.data_root = data_root});
  // Reading and decoding the manifest and creating the service stay outside the measured span.
  const double t0 = Now();
  auto scan = svc.CollectMissingFiles({}, "alpha", manifest);
  const double secs = Now() - t0;
  if (!scan) {
    std::cerr << scan.error().Message() << "\n";
    return 1;
  }
  std::printf("scan files=%zu pending=%zu seconds=%.3f\n", manifest.files.size(), scan->pending.size(), secs);
  return scan->pending.empty() ? 0 : 1;
}

int Download(const std::string& url, const fs::path& dest, const std::string& sha, int64_t size) {
  const double t0 = Now();
  auto r = transfer::Download({}, nullptr, url, dest, sha, size);
  const double secs = Now() - t0;
  if (!r.status) {
    std::cerr << r.status.error().Message() << "\n";
    return 1;
  }
  // The rate uses the expected size, in millions of bytes: 50,000,000 bytes in 0.5 s print as
  // 100.0.
  std::printf("download bytes=%ld seconds=%.3f MBps=%.1f\n", long(r.bytes_written), secs, double(size) / secs / 1e6);
  return 0;
}

// Unlike the download command this one passes no digest, only the expected size.
int Parallel(const std::string& url, const fs::path& dest, int64_t size, int workers) {
  launcher::Service svc({.bootstrap_workers = workers});
  const double t0 = Now();
  auto st = svc.DownloadFileParallelResume({}, url, dest, size, {});
  const double secs = Now() - t0;
  if (!st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  std::printf("parallel workers=%d seconds=%.3f MBps=%.1f\n", workers, secs, double(size) / secs / 1e6);
  return 0;
}

// A failure to get the default options is returned to the caller. A worker count of 0 or less
// keeps the default number of download workers.
core::Result<launcher::Service> DevService(const std::string& base, const fs::path& data_root, int workers) {
  auto options = TRY(launcher::DefaultServiceOptions());
  options.content_base = base;
  options.data_root = data_root;
  if (workers > 0) options.download_workers = workers;
  return launcher::Service(std::move(options));
}

int Install(const std::string& base, const fs::path& data_root, const std::string& server, int workers) {
  auto svc = DevService(base, data_root, workers);
  if (!svc) {
    std::cerr << svc.error().Message() << "\n";
    return 1;
  }
  const double t0 = Now();
  // TRY returns from the enclosing function, so the steps run in a lambda that returns a Status; a
  // failure in any of them skips the rest and reaches the single check below. The time covers
  // manifest, scan and sync.
  core::Status st = [&]() -> core::Status {
    const auto manifest = TRY(svc->FetchManifest(server));
    const auto scan = TRY(svc->CollectMissingFiles({}, server, manifest));
    return svc->SyncFiles({}, server, scan.pending, scan.pending_bytes);
  }();
  const double secs = Now() - t0;
  if (!st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  std::printf("install seconds=%.3f\n", secs);
  return 0;
}

int CurlLists(const std::string& base, const std::string& server, const fs::path& dir) {
  // The service is used here only to fetch the manifest and build URLs, so the data root is just a
  // name.
  auto svc = DevService(base, dir / "unused-root", 0);
  // A failed service setup is turned into a failed manifest result, so one check covers both.
  auto manifest = svc ? svc->FetchManifest(server) : core::Result<launcher::Manifest>(core::Fail(svc.error()));
  if (!manifest) {
    std::cerr << manifest.error().Message() << "\n";
    return 1;
  }
  std::ofstream cfg(dir / "curl.cfg"), sums(dir / "sha256.txt");
  int64_t bytes = 0;
  for (const auto& f : manifest->files) {
    // The output paths start with the given directory, while the checksum list is relative to it:
    // sha256sum has to be run from inside that directory, curl does not if the directory was given
    // as an absolute path.
    cfg << "url = \"" << svc->ClientFileURL(server, f.sha256) << "\"\noutput = \"" << (dir / "files" / f.path).string()
        << "\"\n";
    sums << f.sha256 << "  files/" << f.path << "\n";
    bytes += f.size;
  }
  std::printf("files=%zu bytes=%ld\n", manifest->files.size(), long(bytes));
  // A stream that failed, for instance because the directory does not exist, gives exit code 1.
  return cfg && sums ? 0 : 1;
}

// "<url> <size>" of a server's bootstrap archive, for timing the ranged download against the network.
int BootstrapInfo(const std::string& base, const std::string& server) {
  auto svc = DevService(base, fs::temp_directory_path() / "tavrolin-bench-unused-root", 0);
  auto manifest = svc ? svc->FetchManifest(server) : core::Result<launcher::Manifest>(core::Fail(svc.error()));
  if (!manifest || !manifest->bootstrap) {
    // Two failures meet here: a manifest that could not be had, reported with its own error, and
    // one that names no bootstrap archive.
    std::cerr << (manifest ? std::string("no bootstrap archive") : manifest.error().Message()) << "\n";
    return 1;
  }
  std::printf("%s %ld\n", svc->BootstrapURL(server, *manifest->bootstrap).c_str(), long(manifest->bootstrap->size));
  return 0;
}

}  // namespace

// A command is matched together with its argument count, so a known command with the wrong number
// of arguments also ends at the usage line with code 2.
int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "gen-client") return GenClient(a[1], std::stoi(a[2]), std::stoll(a[3]));
  if (a.size() == 3 && a[0] == "gen-file") {
    // The fixed seed gives the same digest for the same size on every run.
    std::printf("%s\n", WriteRandom(a[1], std::stoll(a[2]), 7).c_str());
    return 0;
  }
  // A missing rate becomes 0, which Serve takes as no cap.
  if ((a.size() == 3 || a.size() == 4) && a[0] == "serve") return Serve(a[1], a[2], a.size() == 4 ? std::stod(a[3]) : 0);
  if (a.size() == 3 && a[0] == "scan") return Scan(a[1], a[2]);
  if (a.size() == 5 && a[0] == "download") return Download(a[1], a[2], a[3], std::stoll(a[4]));
  if (a.size() == 5 && a[0] == "parallel") return Parallel(a[1], a[2], std::stoll(a[3]), std::stoi(a[4]));
  if ((a.size() == 4 || a.size() == 5) && a[0] == "install") {
    return Install(a[1], a[2], a[3], a.size() == 5 ? std::stoi(a[4]) : 0);
  }
  if (a.size() == 4 && a[0] == "curl-lists") return CurlLists(a[1], a[2], a[3]);
  if (a.size() == 3 && a[0] == "bootstrap-info") return BootstrapInfo(a[1], a[2]);
  std::cerr << "usage: see the comment at the top of bench/content_tool.cpp\n";
  return 2;
}
