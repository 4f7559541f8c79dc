// ctest-label: integration
// The session window's file transfer view in the real engine: both folders listed from the
// session's answers (names shown as text whatever they hold), sending and receiving a selection,
// the job list as the session reports on it, deletions and overwrites asked with the batch's
// remembered choice, new folders, the keys of the tables, the state kept on closing, and the
// view painted light and dark.

#include <gtest/gtest.h>

#include "src/ui/remote/view_page_test_support.h"

// LeakSanitizer's tracer crashes on WebKit's threads at exit (as in the engine's own tests).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libquorvane::ui::remote::view_test {
namespace {

[[maybe_unused]] testing::Environment* const kEnvironment = add_page_test_environment(&g_api);

constexpr const char* kProbes = R"(
function sideView(side) { return side == 'remote' ? file_transfer.remote : file_transfer.local; }
function rows(side) {
  return sideView(side).grid.rows().map(function (r) {
    return [r.cells[1].textContent, r.cells[3].textContent, r.classList.contains('selected')];
  });
}
function markup(side) { return q('#' + side + '-folder-view tbody').querySelectorAll('td.name *').length; }
function rowOf(side, name) { return sideView(side).grid.rows().filter(function (r) { return r.getAttribute('data-name') == name; })[0]; }
function select(side, list) {
  sideView(side).grid.clearSelection();
  list.forEach(function (name) {
    rowOf(side, name).dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, ctrlKey: true}));
  });
  return true;
}
function openRow(side, name) {
  rowOf(side, name).dispatchEvent(new MouseEvent('dblclick', {bubbles: true, button: 0}));
  runTimers();
  return sideView(side).path();
}
function act(side, cls) { q('#' + side + '-folder-view .' + cls).click(); runTimers(); return box(); }
function jobs() {
  return Array.from(document.querySelectorAll('#file-transfer-jobs tr')).map(function (r) {
    return [r.querySelector('.path').textContent, r.querySelector('.status').textContent,
            r.querySelector('.continue').style.visibility != 'hidden'];
  });
}
function jobIcon(i, cls) { document.querySelectorAll('#file-transfer-jobs tr')[i].querySelector('.' + cls).click(); runTimers(); return jobs(); }
function key(side, k, code) {
  q('#' + side + '-folder-view table').dispatchEvent(new KeyboardEvent('keydown', {key: k, code: code, bubbles: true}));
  var c = sideView(side).grid.current;
  return c ? c.getAttribute('data-name') : null;
}
function historyOf(side) { return sideView(side).history; }
function sortBy(side, col) {
  var th = q('#' + side + '-folder-view th.' + col);
  th.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));
  return [th.getAttribute('sort'), rows(side).map(function (r) { return r[0]; })];
}
function start() { initFileTransfer(); runTimers(); return [q('#file-transfer-wrapper').hidden, q('#handler').style.display]; }
)";

json entry(const std::string& name, int type, double size, double time = 0) {
  return {{"name", name}, {"type", type}, {"size", size}, {"time", time}};
}

// The local folders the session reads, by path.
struct Folders {
  std::map<std::string, json> local = {
      {"/home/u/projects",
       {{"path", "/home/u/projects"},
        {"entries",
         json::array({entry("c", 4, 1100), entry("dir", 1, 0),
                      entry("<i>x.txt", 4, 1536, 1700000000), entry("a\xff.bin", 4, 1048576)})}}},
      {"/home/u/projects/dir", {{"path", "/home/u/projects/dir"}, {"entries", json::array()}}},
      {"/home/u", {{"path", "/home/u"}, {"entries", json::array({entry("projects", 1, 0)})}}},
      {"/home", {{"path", "/home"}, {"entries", json::array({entry("u", 1, 0)})}}},
  };
  std::map<std::string, std::string> options = {{"local_dir", "/home/u/projects"}};
  int next_id = 10;
};

Session file_session(Folders* f) {
  using K = ArgKind;
  Session s;
  add_library_answers(&s);
  auto none = [](const std::vector<json>&) { return json(); };
  s.methods.push_back({"read_dir", {K::kString, K::kBool}, [f](const std::vector<json>& a) {
                         auto it = f->local.find(a[0].get<std::string>());
                         return it == f->local.end() ? json() : it->second;
                       }});
  s.methods.push_back({"get_option", {K::kString}, [f](const std::vector<json>& a) {
                         return json(f->options[a[0].get<std::string>()]);
                       }});
  s.methods.push_back(
      {"get_home_dir", {}, [](const std::vector<json>&) { return json("/home/u"); }});
  s.methods.push_back(
      {"get_path_sep", {K::kBool}, [](const std::vector<json>&) { return json("/"); }});
  s.methods.push_back(
      {"get_platform", {K::kBool}, [](const std::vector<json>&) { return json("Linux"); }});
  s.methods.push_back(
      {"get_next_job_id", {}, [f](const std::vector<json>&) { return json(f->next_id++); }});
  s.methods.push_back({"get_char", {K::kString, K::kI32}, [](const std::vector<json>& a) {
                         const std::string name = a[0].get<std::string>();
                         return json(name.size() == 4 ? std::string(1, char(name[3] - 'A' + 'a'))
                                                      : std::string());
                       }});
  for (const char* q : {"get_option", "get_home_dir", "get_path_sep", "get_platform",
                        "get_next_job_id", "get_char"})
    s.quiet.insert(q);
  const std::vector<std::pair<const char*, std::vector<K>>> noted = {
      {"read_remote_dir", {K::kString, K::kBool}},
      {"send_files", {K::kI32, K::kI32, K::kString, K::kString, K::kI32, K::kBool, K::kBool}},
      {"add_job", {K::kI32, K::kI32, K::kString, K::kString, K::kI32, K::kBool, K::kBool}},
      {"update_next_job_id", {K::kI32}},
      {"resume_job", {K::kI32, K::kBool}},
      {"cancel_job", {K::kI32}},
      {"create_dir", {K::kI32, K::kString, K::kBool}},
      {"remove_file", {K::kI32, K::kString, K::kI32, K::kBool}},
      {"remove_dir_all", {K::kI32, K::kString, K::kBool, K::kBool}},
      {"remove_dir", {K::kI32, K::kString, K::kBool}},
      {"confirm_delete_files", {K::kI32, K::kI32}},
      {"set_no_confirm", {K::kI32}},
      {"set_write_override", {K::kI32, K::kI32, K::kBool, K::kBool, K::kBool}},
      {"save_close_state", {K::kString, K::kString}},
  };
  for (const auto& [name, kinds] : noted) s.methods.push_back({name, kinds, none});
  return s;
}

// The view built and both folders shown: the local one read, the remote one pushed.
struct View {
  Folders folders;
  Session session = file_session(&folders);
  Page page{&session, "FileTransferView", kProbes};
  View() {
    EXPECT_EQ(page.ok("start"), "[false,\"none\"]");
    page.push("updateFolderFiles",
              json::array({{{"id", 0},
                            {"path", "/srv"},
                            {"entries", json::array({entry("pub", 1, 0), entry("r.txt", 4, 10),
                                                     entry("../up", 4, 1)})}}}));
    page.ok("runTimers");
    session.calls.clear();
  }
  json calls() {
    page.ok("sync");
    json out = session.calls;
    session.calls.clear();
    return out;
  }
};

TEST(FileTransferPageTest, BothFoldersAreListedAsText) {
  View v;
  // Folders first, then files by lower-case name; the parent row first; sizes as the view writes
  // them. A name that is markup stays text; bytes that are not UTF-8 arrive replaced.
  EXPECT_EQ(v.page.value("rows", {"local"}), json::parse(R"([
      ["..", "", false], ["dir", "", false], ["<i>x.txt", "1.5K", false],
      ["a\ufffd.bin", "1M", false], ["c", "1.07K", false]])"));
  EXPECT_EQ(v.page.ok("markup", {"local"}), "0");
  EXPECT_EQ(v.page.value("rows", {"remote"}), json::parse(R"([
      ["..", "", false], ["pub", "", false], ["../up", "1B", false], ["r.txt", "10B", false]])"));
  EXPECT_EQ(v.page.ok("text", {"#remote-folder-view .title"}), "\"Remote Computer\"");
  // Data without a path is not shown.
  v.page.push("updateFolderFiles", json::array({{{"entries", json::array({entry("z", 4, 1)})}}}));
  EXPECT_EQ(v.page.value("rows", {"remote"}).size(), 4u);
  // Sizes of every range.
  for (auto [size, is_dir, shown] : std::vector<std::tuple<double, bool, std::string>>{
           {0, true, ""},
           {0, false, "0B"},
           {1023, false, "1023B"},
           {1536, false, "1.5K"},
           {1100, false, "1.07K"},
           {1048576, false, "1M"},
           {1024.0 * 1024 * 1024 * 1.25, false, "1.25G"}})
    EXPECT_EQ(v.page.ok("getSize", {is_dir, size}), "\"" + shown + "\"") << size;
  // Sorting by a column: the first press from the largest, the next the other way; ".." first.
  EXPECT_EQ(v.page.value("sortBy", {"local", "size"}),
            json::parse(R"(["asc", ["..", "a\ufffd.bin", "<i>x.txt", "c", "dir"]])"));
  EXPECT_EQ(v.page.value("sortBy", {"local", "size"}),
            json::parse(R"(["desc", ["..", "dir", "c", "<i>x.txt", "a\ufffd.bin"]])"));
  // Every control has a name.
  EXPECT_EQ(v.page.ok("names"), "[]");
}

TEST(FileTransferPageTest, TheLocalFolderFallsBackToHomeAndNavigationKeepsAHistory) {
  Folders folders;
  folders.options["local_dir"] = "/gone";
  Session session = file_session(&folders);
  Page page(&session, "FileTransferHome", kProbes);
  page.ok("start");
  EXPECT_EQ(page.ok("eval", {"file_transfer.local.path()"}), "\"/home/u\"");
  EXPECT_EQ(page.ok("openRow", {"local", "projects"}), "\"/home/u/projects\"");
  EXPECT_EQ(page.ok("openRow", {"local", "dir"}), "\"/home/u/projects/dir\"");
  EXPECT_EQ(page.value("historyOf", {"local"}), json::parse(R"(["/home/u", "/home/u/projects"])"));
  EXPECT_EQ(page.ok("openRow", {"local", ".."}), "\"/home/u/projects\"");
  page.ok("act", {"local", "back"});
  EXPECT_EQ(page.ok("eval", {"file_transfer.local.path()"}), "\"/home/u/projects/dir\"");
  page.ok("act", {"local", "home"});
  EXPECT_EQ(page.ok("eval", {"file_transfer.local.path()"}), "\"/home/u\"");
  page.ok("act", {"local", "parent"});
  EXPECT_EQ(page.ok("eval", {"file_transfer.local.path()"}), "\"/home\"");
  // The remote side asks the session and shows what it answers.
  session.calls.clear();
  page.push("updateFolderFiles", json::array({{{"path", "/srv"}, {"entries", json::array()}}}));
  page.ok("act", {"remote", "refresh"});
  EXPECT_EQ(json(session.calls), json::parse(R"(["read_remote_dir /srv false"])"));
}

TEST(FileTransferPageTest, SendAndReceiveTheSelection) {
  // Nothing is sent while the other side shows no folder.
  {
    Folders folders;
    Session session = file_session(&folders);
    Page page(&session, "FileTransferEarly", kProbes);
    page.ok("start");
    session.calls.clear();
    page.ok("select", {"local", {"c"}});
    page.ok("act", {"local", "send"});
    EXPECT_TRUE(session.calls.empty()) << json(session.calls);
  }
  View v;
  v.page.ok("select", {"local", {"..", "c", "<i>x.txt"}});
  v.page.ok("act", {"local", "send"});
  EXPECT_EQ(v.calls(), json::parse(R"([
      "send_files 10 0 /home/u/projects/<i>x.txt /srv/<i>x.txt 0 false false",
      "send_files 11 0 /home/u/projects/c /srv/c 0 false false"])"));
  // A peer's name that would climb out of the local folder is not received.
  v.page.ok("select", {"remote", {"pub", "../up", "r.txt"}});
  v.page.ok("act", {"remote", "send"});
  EXPECT_EQ(v.calls(), json::parse(R"([
      "send_files 12 0 /srv/pub /home/u/projects/pub 0 false true",
      "send_files 13 0 /srv/r.txt /home/u/projects/r.txt 0 false true"])"));
  EXPECT_EQ(v.page.value("jobs"), json::parse(R"([
      ["/home/u/projects/<i>x.txt", "Waiting", false], ["/home/u/projects/c", "Waiting", false],
      ["/srv/pub", "Waiting", false], ["/srv/r.txt", "Waiting", false]])"));
}

TEST(FileTransferPageTest, TheJobListFollowsTheSession) {
  View v;
  // Restored jobs: one waits for the user, one continues at once.
  v.page.push("clearAllJobs", json::array());
  v.page.push("addJob",
              json::array({3, "/srv/big", "/home/u/projects/big", 0, false, true, false}));
  v.page.push("addJob", json::array({4, "/home/u/projects/c", "/srv/c", 0, true, false, true}));
  v.page.push("updateTransferList", json::array());
  EXPECT_EQ(v.page.value("jobs"), json::parse(R"([
      ["/srv/big", "Waiting", true], ["/home/u/projects/c", "Waiting", false]])"));
  EXPECT_EQ(v.calls(), json::parse(R"([
      "update_next_job_id 4", "add_job 3 0 /srv/big /home/u/projects/big 0 false true",
      "update_next_job_id 5", "add_job 4 0 /home/u/projects/c /srv/c 0 true false", "resume_job 4 false"])"));
  EXPECT_EQ(v.page.value("jobIcon", {0, "continue"})[0][2], false);
  EXPECT_EQ(v.calls(), json::parse(R"(["resume_job 3 true"])"));
  // The file list, progress and the end.
  v.page.push(
      "updateFolderFiles",
      json::array({{{"id", 3},
                    {"path", "/srv/big"},
                    {"total_size", 3072},
                    {"num_entries", 2},
                    {"entries", json::array({entry("a", 4, 1024), entry("b", 4, 2048)})}}}));
  EXPECT_EQ(v.page.value("jobs")[0][1], "0 / 2 files, 3K");
  v.page.push("jobProgress", json::array({3, 0, 1024.0, 1536.0}));
  EXPECT_EQ(v.page.value("jobs")[0][1], "1 / 2 files, 1.5K / 3K, 50%, 1K/s");
  v.page.push("jobProgress", json::array({3, -1, 0.0, 0.0}));  // stale
  EXPECT_EQ(v.page.value("jobs")[0][1], "1 / 2 files, 1.5K / 3K, 50%, 1K/s");
  v.calls();
  v.page.push("jobDone", json::array({3, 1}));
  EXPECT_EQ(v.page.value("jobs")[0][1], "Finished 2 / 2 files, 3K, 100%");
  EXPECT_EQ(v.calls(), json::parse(R"(["read_dir /home/u/projects false"])"));
  // A failure of the whole job is shown in a box 60 ms later, the peer's text as text.
  v.page.ok("runTimers");
  v.page.push("jobError", json::array({4, "<i>disk</i> full", -1}));
  EXPECT_EQ(v.page.ok("box"), "null");
  EXPECT_EQ(v.page.value("runTimers"), json::parse("[60,3,30]"));
  EXPECT_EQ(v.page.value("box"),
            json::parse(R"({"title":"Failed","text":"<i>disk</i> full","buttons":["OK"]})"));
  EXPECT_EQ(v.page.ok("eval", {"q('#msgbox .content i') === null"}), "true");
  v.page.ok("press", {"OK"});
  // Cancelling a job drops it.
  v.page.ok("jobIcon", {1, "cancel"});
  EXPECT_EQ(v.calls(), json::parse(R"(["cancel_job 4", "read_remote_dir /srv false"])"));
  EXPECT_EQ(v.page.value("jobs").size(), 1u);
  v.page.push("clearAllJobs", json::array());
  EXPECT_EQ(v.page.value("jobs"), json::array());
}

TEST(FileTransferPageTest, DeletionsAreAskedOneAtATime) {
  View v;
  // Inside the folder and back: the folder's path is in the history.
  v.page.ok("openRow", {"local", "dir"});
  v.page.ok("openRow", {"local", ".."});
  EXPECT_EQ(v.page.value("historyOf", {"local"}),
            json::parse(R"(["/home/u/projects", "/home/u/projects/dir"])"));
  v.calls();
  v.page.ok("select", {"local", {"dir", "c"}});
  v.page.ok("act", {"local", "delete"});
  EXPECT_EQ(v.page.value("historyOf", {"local"}), json::parse(R"(["/home/u/projects"])"));
  // The folder first: its file list, then one question per file.
  EXPECT_EQ(v.calls(), json::parse(R"(["remove_dir_all 10 /home/u/projects/dir false true"])"));
  v.page.push("updateFolderFiles",
              json::array({{{"id", 10},
                            {"path", "/home/u/projects/dir"},
                            {"num_entries", 2},
                            {"total_size", 0},
                            {"entries", json::array({entry("f1", 4, 0), entry("f2", 4, 0)})}}}));
  EXPECT_EQ(v.calls(), json::parse(R"(["confirm_delete_files 10 0"])"));
  v.page.push("confirmDeleteFiles", json::array({10, 0, "<b>f1</b>"}));
  v.page.ok("runTimers");
  EXPECT_EQ(v.page.value("box"), json::parse(R"({"title":"Confirm Delete",
      "text":"Deleting #1 / 2 files.Are you sure you want to delete this file?/home/u/projects/dir/<b>f1</b> Do this for all conflicts",
      "buttons":["Cancel","Skip","OK"]})"));
  // A file number past the list is not asked.
  v.page.push("confirmDeleteFiles", json::array({10, 2, "f3"}));
  v.page.ok("fill", {"remember", true});
  EXPECT_EQ(v.page.ok("press", {"OK"}), "null");
  EXPECT_EQ(v.calls(), json::parse(R"([
      "set_no_confirm 10", "remove_file 10 /home/u/projects/dir/<b>f1</b> 0 false"])"));
  // The rest goes without asking; the emptied folder is removed, then the file is asked for.
  v.page.push("jobDone", json::array({10, 0}));
  v.page.push("jobDone", json::array({10, 1}));
  v.page.ok("runTimers");
  EXPECT_EQ(
      v.calls(),
      json::parse(
          R"(["remove_dir 10 /home/u/projects/dir false", "read_dir /home/u/projects false"])"));
  EXPECT_EQ(v.page.value("box")["text"],
            "Are you sure you want to delete this file?/home/u/projects/c");
  v.page.ok("press", {"Skip"});
  EXPECT_EQ(v.calls(), json::array());
  EXPECT_EQ(v.page.value("jobs"), json::parse(R"([
      ["/home/u/projects/dir", "Finished 2 / 2 files, 100%", false], ["/home/u/projects/c", "Cancel", false]])"));
  // Cancel ends the question and every deletion not asked yet.
  v.page.ok("select", {"local", {"c", "<i>x.txt"}});
  v.page.ok("act", {"local", "delete"});
  EXPECT_EQ(v.page.value("press", {"Cancel"}), nullptr);
  EXPECT_EQ(v.calls(), json::array());
  EXPECT_EQ(v.page.value("jobs")[2],
            json::parse(R"(["/home/u/projects/<i>x.txt", "Cancel", false])"));
  EXPECT_EQ(v.page.value("jobs")[3], json::parse(R"(["/home/u/projects/c", "Cancel", false])"));
  // A file deleted after OK; an error of the deletion is shown.
  v.page.ok("select", {"remote", {"r.txt"}});
  v.page.ok("act", {"remote", "delete"});
  v.page.ok("press", {"OK"});
  EXPECT_EQ(v.calls(), json::parse(R"(["remove_file 14 /srv/r.txt 0 true"])"));
  v.page.push("jobError", json::array({14, "denied", 0}));
  v.page.ok("runTimers");
  EXPECT_EQ(v.page.value("box"),
            json::parse(R"({"title":"Delete File","text":"denied","buttons":["OK"]})"));
}

TEST(FileTransferPageTest, OverwritesRememberTheChoicePerBatch) {
  View v;
  v.page.ok("select", {"local", {"c", "<i>x.txt"}});
  v.page.ok("act", {"local", "send"});
  v.calls();
  v.page.push("overrideFileConfirm", json::array({10, 0, "/srv/c", true, false}));
  v.page.ok("runTimers");
  EXPECT_EQ(v.page.value("box"), json::parse(R"({"title":"Confirm Write Strategy",
      "text":"Overwrite files.This file exists, skip or overwrite this file?/srv/c Do this for all conflicts",
      "buttons":["Cancel","Skip","OK"]})"));
  v.page.ok("fill", {"remember", true});
  v.page.ok("press", {"Skip"});
  // The batch's next conflict is answered without a question.
  v.page.push("overrideFileConfirm", json::array({11, 0, "/srv/<i>x.txt", true, false}));
  EXPECT_EQ(v.page.ok("box"), "null");
  EXPECT_EQ(v.calls(), json::parse(R"([
      "set_write_override 10 0 false true true", "set_write_override 11 0 false true true"])"));
  // A new batch asks again; an identical file says so; Cancel ends the batch.
  v.page.ok("select", {"remote", {"r.txt", "pub"}});
  v.page.ok("act", {"remote", "send"});
  v.calls();
  v.page.push("overrideFileConfirm", json::array({12, 0, "/home/u/projects/pub", false, true}));
  v.page.ok("runTimers");
  EXPECT_NE(v.page.value("box")["text"].get<std::string>().find("identical_file_tip"),
            std::string::npos);
  v.page.ok("press", {"Cancel"});
  EXPECT_EQ(
      v.calls(),
      json::parse(R"(["cancel_job 12", "cancel_job 13", "read_dir /home/u/projects false"])"));
  EXPECT_EQ(v.page.value("jobs")[2][1], "Cancel");
  // A conflict of a finished job is not asked.
  v.page.push("overrideFileConfirm", json::array({13, 0, "/home/u/projects/r.txt", false, false}));
  EXPECT_EQ(v.page.ok("box"), "null");
  EXPECT_EQ(v.calls(), json::array());
}

TEST(FileTransferPageTest, NewFolder) {
  View v;
  EXPECT_EQ(v.page.value("act", {"local", "new-folder"})["title"], "Create Folder");
  v.page.ok("fill", {"name", " a/b "});
  v.page.ok("press", {"OK"});
  EXPECT_EQ(
      v.page.value("box"),
      json::parse(R"({"title":"Create Folder","text":"Invalid folder name","buttons":["OK"]})"));
  v.page.ok("press", {"OK"});
  EXPECT_EQ(v.calls(), json::array());
  v.page.ok("act", {"remote", "new-folder"});
  v.page.ok("fill", {"name", " new "});
  v.page.ok("press", {"OK"});
  EXPECT_EQ(v.calls(), json::parse(R"(["create_dir 10 /srv/new true"])"));
  v.page.push("jobDone", json::array({10, -1}));
  EXPECT_EQ(v.calls(), json::parse(R"(["read_remote_dir /srv false"])"));
  v.page.ok("act", {"remote", "new-folder"});
  v.page.ok("fill", {"name", "x"});
  v.page.ok("press", {"OK"});
  v.page.push("jobError", json::array({11, "exists", -1}));
  v.page.ok("runTimers");
  EXPECT_EQ(v.page.value("box"),
            json::parse(R"({"title":"Create Folder","text":"exists","buttons":["OK"]})"));
}

TEST(FileTransferPageTest, KeysMoveTheSelectionAndTheStateIsKeptOnClosing) {
  View v;
  // Up with no current row selects the last; a letter the next row beginning with it.
  EXPECT_EQ(v.page.ok("key", {"local", "ArrowUp", "ArrowUp"}), "\"c\"");
  EXPECT_EQ(v.page.ok("key", {"local", "Home", "Home"}), "\"..\"");
  EXPECT_EQ(v.page.ok("key", {"local", "ArrowDown", "ArrowDown"}), "\"dir\"");
  EXPECT_EQ(v.page.ok("key", {"local", "c", "KeyC"}), "\"c\"");
  EXPECT_EQ(v.page.ok("key", {"local", "d", "KeyD"}), "\"c\"");  // no wrapping
  EXPECT_EQ(v.page.ok("key", {"local", "End", "End"}), "\"c\"");
  // Enter on a folder opens it.
  v.page.ok("key", {"local", "ArrowUp", "ArrowUp"});
  v.page.ok("key", {"local", "Home", "Home"});
  v.page.ok("key", {"local", "ArrowDown", "ArrowDown"});
  v.page.ok("key", {"local", "Enter", "Enter"});
  EXPECT_EQ(v.page.ok("eval", {"file_transfer.local.path()"}), "\"/home/u/projects/dir\"");
  // "Show Hidden Files" reads the folder again with hidden files.
  v.calls();
  v.page.ok("click", {"#remote-folder-view .switch-hidden"});
  EXPECT_EQ(v.calls(), json::parse(R"(["read_remote_dir /srv true"])"));
  v.page.ok("saveFileTransferState");
  EXPECT_EQ(v.calls(), json::parse(R"([
      "save_close_state local_dir /home/u/projects/dir", "save_close_state remote_dir /srv",
      "save_close_state local_show_hidden ", "save_close_state remote_show_hidden Y"])"));
}

TEST(FileTransferPageTest, LightAndDarkPaintDifferently) {
  View v;
  v.page.ok("select", {"local", {"c"}});
  v.page.ok("act", {"local", "send"});
  const std::string light = painted(v.page, "FileTransferView",
                                    [](const std::string& shot) { return colours(shot) > 20; });
  v.page.ok("dark", {true});
  size_t changed = 0;
  const std::string dark = painted(v.page, "FileTransferView", [&](const std::string& shot) {
    changed = differing_pixels(light, shot);
    return colours(shot) > 20 && changed > light.size() / 3 / 2;
  });
  EXPECT_GT(changed, light.size() / 3 / 2) << changed << " of " << light.size() / 3;
  ASSERT_EQ(dark.size(), light.size());
  EXPECT_GT(light.size(), 600u * 400u * 3u);
}

}  // namespace
}  // namespace libquorvane::ui::remote::view_test
