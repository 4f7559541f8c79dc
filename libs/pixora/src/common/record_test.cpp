#include "libs/pixora/src/common/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "libs/base/process.h"
#include "libs/pixora/src/common/video_stream_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace pixora::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CodedFrame;
using vqz_common::log::LogCapture;
using Kind = RecordState::Kind;

// 2025-03-01 14:25:30.123 in the test's time zone (UTC).
std::chrono::system_clock::time_point march_first() {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 1} + 14h + 25min + 30s + 123ms;
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  RecorderContext context(std::string dir_name = "rec") {
    RecorderContext ctx;
    ctx.id = "123456789";
    ctx.dir = (tmp.path() / dir_name).string();
    ctx.server = true;
    ctx.tx = [this](RecordState s) { states.push_back(std::move(s)); };
    return ctx;
  }

  static const std::vector<CodedFrame>& stream(const std::string& codec) {
    static std::map<std::string, std::vector<CodedFrame>> cache;
    auto& frames = cache[codec];
    if (frames.empty()) {
      auto r = test::encode_with_tool({codec, 64, 48, 30, false, {"--kf-max-dist=10"}});
      EXPECT_TRUE(r) << r.error().message();
      if (r) frames = std::move(*r);
    }
    return frames;
  }

  // Hands the frames over one batch each, the clock moving a frame interval between them.
  void feed(Recorder& rec, const std::string& codec, const std::vector<CodedFrame>& frames,
            std::size_t w = 64, std::size_t h = 48) {
    for (const auto& f : frames) {
      auto r = rec.write_frame(test::video_frame_of(codec, {f}), w, h);
      EXPECT_TRUE(r) << r.error().message();
      clock.advance(33ms);
    }
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    if (fs::exists(tmp.path() / "rec"))
      for (const auto& e : fs::directory_iterator(tmp.path() / "rec")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& s : states) out.push_back(s.kind);
    return out;
  }

  test_support::TempDir tmp;
  base::FakeClock clock{march_first()};
  std::vector<RecordState> states;
};

std::map<std::string, std::string> probe(const fs::path& file) {
  auto r = base::run_process({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                              "stream=codec_name,width,height,nb_read_frames:format=duration",
                              "-of", "default=nw=1", file.string()});
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().message());
  std::map<std::string, std::string> out;
  if (!r) return out;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A second of each codec's stream, read back by ffprobe and mkvinfo: codec, size, every frame
// and the duration; the AV1 file's CodecPrivate is an av1C record (marker and version 1 first).
TEST_F(RecordTest, RecordingsReadBackWithCodecSizeFramesAndDuration) {
  struct Case {
    std::string codec, probe_name, codec_id;
  };
  for (const Case& c :
       {Case{"vp8", "vp8", "V_VP8"}, Case{"vp9", "vp9", "V_VP9"}, Case{"av1", "av1", "V_AV1"}}) {
    SCOPED_TRACE(c.codec);
    fs::remove_all(tmp.path() / "rec");
    const auto& frames = stream(c.codec);
    ASSERT_EQ(frames.size(), 30u);
    {
      Recorder rec(context(), clock);
      feed(rec, c.codec, frames);
      clock.advance(100ms);
    }
    const auto kept = files();
    ASSERT_EQ(kept.size(), 1u);
    // The first case runs at the clock's start; the later ones at later times.
    if (c.codec == "vp8") {
      EXPECT_EQ(kept[0].filename(), "incoming_123456789_20250301142530123_display0_vp8.webm");
    }
    EXPECT_TRUE(kept[0].string().ends_with("_display0_" + c.codec + ".webm")) << kept[0];
    const auto info = probe(kept[0]);
    EXPECT_EQ(info.at("codec_name"), c.probe_name);
    EXPECT_EQ(info.at("width"), "64");
    EXPECT_EQ(info.at("height"), "48");
    EXPECT_EQ(info.at("nb_read_frames"), "30");
    const double duration = std::stod(info.at("duration"));
    EXPECT_GT(duration, 0.9);
    EXPECT_LT(duration, 1.1);
    auto mkv = base::run_process({"mkvinfo", kept[0].string()});
    ASSERT_TRUE(mkv && mkv->success());
    EXPECT_NE(mkv->out.find("Codec ID: " + c.codec_id), std::string::npos) << mkv->out;
    if (c.codec == "av1") {
      const std::string bytes = read_file(kept[0]);
      const auto at = bytes.find("\x63\xA2");
      ASSERT_NE(at, std::string::npos);
      // One-byte EBML size (0x80 | n), then the record.
      const auto size = static_cast<unsigned char>(bytes[at + 2]) & 0x7f;
      EXPECT_GT(size, 4u);
      EXPECT_EQ(static_cast<unsigned char>(bytes[at + 3]), 0x81);
    }
    EXPECT_EQ(states.front(), (RecordState{Kind::kNewFile, kept[0].string()}));
    EXPECT_EQ(states.back(), (RecordState{Kind::kWriteTail, kept[0].string()}));
    const auto k = kinds();
    EXPECT_EQ(std::count(k.begin(), k.end(), Kind::kNewFrame), 30);
    states.clear();
  }
}

TEST_F(RecordTest, FileNamesFromTheInjectedClock) {
  struct Case {
    std::string id;
    bool server, camera;
    std::size_t display;
    CodecFormat format;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"123456789", true, false, 0, CodecFormat::kVP9,
       "incoming_123456789_20250301142530123_display0_vp9.webm"},
      {"ab:cd/ef", false, true, 3, CodecFormat::kAV1,
       "outgoing_ab_cd_ef_20250301142530123_camera3_av1.webm"},
      {"q\"*<>?\\|x", false, false, 12, CodecFormat::kVP8,
       "outgoing_q_______x_20250301142530123_display12_vp8.webm"},
      // Control characters (C0, DEL, C1) become "_", bytes that are not UTF-8 U+FFFD.
      {"a\x01\x7f\xc2\x85\xc2\xa0z\xff", true, false, 1, CodecFormat::kVP9,
       "incoming_a___\xc2\xa0z\xef\xbf\xbd_20250301142530123_display1_vp9.webm"},
  };
  for (const auto& c : cases) {
    RecorderContext ctx = context("a/b/c");
    ctx.id = c.id;
    ctx.server = c.server;
    ctx.camera = c.camera;
    ctx.display = c.display;
    auto name = recording_file_name({{}, 1, 1, c.format}, ctx, clock);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, (tmp.path() / "a/b/c" / c.name).string());
  }
  // Every folder made on the way is private.
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // A folder whose name is not UTF-8 holds the file under its own bytes.
  RecorderContext odd = context("caf\xe9");
  auto in_odd = recording_file_name({{}, 1, 1, CodecFormat::kVP9}, odd, clock);
  ASSERT_TRUE(in_odd);
  EXPECT_EQ(fs::path(*in_odd).parent_path(), tmp.path() / "caf\xe9");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "caf\xe9"));

  fs::path file = tmp.path() / "plain";
  std::ofstream(file) << "x";
  RecorderContext blocked = context("plain/sub");
  auto r = recording_file_name({{}, 1, 1, CodecFormat::kVP9}, blocked, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory");
}

TEST_F(RecordTest, KeptFromOneSecondOnAndDeletedBefore) {
  const auto& frames = stream("vp9");
  for (auto [held, kept] : {std::pair{900ms, false}, std::pair{1000ms, true}}) {
    SCOPED_TRACE(held.count());
    fs::remove_all(tmp.path() / "rec");
    states.clear();
    {
      Recorder rec(context(), clock);
      ASSERT_TRUE(rec.write_frame(test::video_frame_of("vp9", {frames[0]}), 64, 48));
      clock.advance(held);
    }
    EXPECT_EQ(files().size(), kept ? 1u : 0u);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::kNewFile, Kind::kNewFrame,
                                          kept ? Kind::kWriteTail : Kind::kRemoveFile}));
  }
  // A stream without a key frame: the file is opened and announced, every batch refused, and
  // at the end it is removed; a Recorder that got nothing never made its folder.
  fs::remove_all(tmp.path() / "rec");
  states.clear();
  {
    Recorder rec(context(), clock);
    for (int i = 1; i < 4; ++i) {
      auto r = rec.write_frame(test::video_frame_of("vp9", {frames[i], frames[0]}), 64, 48);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "first frame is not key frame");
    }
    clock.advance(2s);
    EXPECT_EQ(files().size(), 1u);
  }
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::kNewFile, Kind::kRemoveFile}));
  fs::remove_all(tmp.path() / "rec");
  { Recorder rec(context(), clock); }
  EXPECT_FALSE(fs::exists(tmp.path() / "rec"));
}

TEST_F(RecordTest, SizeChangeAndPtsGoingBackStartNewFiles) {
  auto big = test::encode_with_tool({"vp9", 96, 64, 10, false, {}});
  ASSERT_TRUE(big) << big.error().message();
  const auto& small = stream("vp9");
  LogCapture::get().take();
  {
    Recorder rec(context(), clock);
    feed(rec, "vp9", {small.begin(), small.begin() + 30});
    const auto first = rec.current()->filename;
    clock.advance(1s);
    feed(rec, "vp9", *big, 96, 64);  // a new size: a new file under a new time stamp
    EXPECT_NE(rec.current()->filename, first);
    const auto second = rec.current()->filename;
    // The same pts again stays in the file; a lower one starts the next.
    auto again = (*big)[9];
    ASSERT_TRUE(rec.write_frame(test::video_frame_of("vp9", {again}), 96, 64));
    EXPECT_EQ(rec.current()->filename, second);
    clock.advance(1s);
    auto back = (*big)[0];
    back.pts = 100;
    ASSERT_TRUE(rec.write_frame(test::video_frame_of("vp9", {back}), 96, 64));
    EXPECT_NE(rec.current()->filename, second);
    clock.advance(1s);
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "pts 300 -> 100, change record filename"),
            1u);
  const auto kept = files();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(probe(kept[0]).at("width"), "64");
  EXPECT_EQ(probe(kept[0]).at("nb_read_frames"), "30");
  EXPECT_EQ(probe(kept[1]).at("width"), "96");
  EXPECT_EQ(probe(kept[1]).at("nb_read_frames"), "11");
  EXPECT_EQ(probe(kept[2]).at("nb_read_frames"), "1");
}

TEST_F(RecordTest, RefusedFrameKinds) {
  const auto& frames = stream("vp9");
  {
    Recorder rec(context(), clock);
    auto r = rec.write_frame(test::video_frame_of("h264", {frames[0]}), 64, 48);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported codec type");
    r = rec.write_frame(test::video_frame_of("vp9", {frames[0]}), 64, 48);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "check failed");
  }
  EXPECT_TRUE(files().empty());
  {
    Recorder rec(context(), clock);
    vqz::VideoFrame rgb;
    rgb.set_rgb({});
    EXPECT_EQ(rec.write_frame(rgb, 64, 48).error().message(), "unsupported frame type");
    EXPECT_EQ(rec.write_frame(vqz::VideoFrame{}, 64, 48).error().message(),
              "unsupported frame type");
    feed(rec, "vp9", frames);
    clock.advance(1s);
  }
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(probe(files()[0]).at("nb_read_frames"), "30");
}

// A peer's AV1 key frame whose sequence header ends inside its timing information (a fuzz
// find: libavformat's parser of the record never returned) is not muxed; the stream's real key
// frames then give the file its CodecPrivate and are all recorded.
TEST_F(RecordTest, CutAv1SequenceHeaderIsNotHandedToTheMuxer) {
  const std::string cut = "\x0d\x32\x35\x36\x63\x6f\x6c\x6f\x72\x0d\x3a";
  CodedFrame bad{{cut.begin(), cut.end()}, true, 0};
  {
    Recorder rec(context(), clock);
    ASSERT_TRUE(rec.write_frame(test::video_frame_of("av1", {bad}), 64, 48));
    feed(rec, "av1", stream("av1"));
    clock.advance(1s);
  }
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(probe(files()[0]).at("nb_read_frames"), "30");
}

// With every descriptor in use the first frame cannot open its file: the system's error, no
// file, no crash; once descriptors are free a new Recorder records (checked in a child, whose
// descriptor limit is its own).
TEST_F(RecordTest, ExhaustedDescriptorsRefuseTheFileOnly) {
  const auto& frames = stream("vp9");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One recording first: the sanitizer's checks of dynamic types read /proc the first time
    // they meet a type, which they could not do with no descriptor left.
    {
      Recorder warm(context("warm"), clock);
      (void)warm.write_frame(test::video_frame_of("vp9", {frames[0]}), 64, 48);
      (void)warm.write_frame(test::video_frame_of("vp9", {frames[0]}), 32, 48);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    std::string error;
    {
      Recorder rec(context(), clock);
      auto r = rec.write_frame(test::video_frame_of("vp9", {frames[0]}), 64, 48);
      if (!r) error = r.error().message();
    }
    for (int fd : held) ::close(fd);
    bool ok = error == "Too many open files" && files().empty();
    if (!ok) std::fprintf(stderr, "refused with '%s'\n", error.c_str());
    {
      Recorder rec(context(), clock);
      ok = ok && rec.write_frame(test::video_frame_of("vp9", {frames[0]}), 64, 48).has_value();
      clock.advance(1s);
    }
    ::_exit(ok && files().size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Files are 0600 whatever the umask lets through; a name that exists is reused only when it is
// a regular file of ours, never through a link, and a FIFO under the name does not hang us (with
// no reader it cannot be opened without blocking).
TEST_F(RecordTest, FilesArePrivateAndLinksRefused) {
  const auto& frames = stream("vp9");
  const mode_t old = ::umask(0);
  {
    Recorder rec(context(), clock);
    ASSERT_TRUE(rec.write_frame(test::video_frame_of("vp9", {frames[0]}), 64, 48));
    struct stat st {};
    ASSERT_EQ(::stat(rec.current()->filename.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    clock.advance(1s);
  }
  ::umask(old);
  const fs::path name = *recording_file_name({{}, 64, 48, CodecFormat::kVP9}, context(), clock);
  const fs::path target = tmp.path() / "target";
  struct Plant {
    std::string what;
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Plant> plants = {
      {"link", [&] { fs::create_symlink(target, name); }, "Too many levels of symbolic links"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, "No such device or address"},
      {"folder", [&] { fs::create_directory(name); }, "Is a directory"},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    std::ofstream(target) << "keep me";
    fs::remove_all(name);
    p.plant();
    Recorder rec(context(), clock);
    auto r = rec.write_frame(test::video_frame_of("vp9", {frames[0]}), 64, 48);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), p.error);
    EXPECT_EQ(read_file(target), "keep me");
  }
  // A regular file of ours under the name is truncated and recorded into.
  fs::remove_all(name);
  std::ofstream(name) << std::string(100000, 'x');
  {
    Recorder rec(context(), clock);
    feed(rec, "vp9", frames);
    clock.advance(1s);
  }
  EXPECT_EQ(probe(name).at("nb_read_frames"), "30");
  EXPECT_EQ(read_file(name).find("xxxxxxxx"), std::string::npos);
}

}  // namespace
}  // namespace pixora::common
