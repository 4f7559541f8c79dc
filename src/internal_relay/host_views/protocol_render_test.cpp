/*
 * Fills a fake source of lists with terminals, transfers, processes, actions and sessions and
 * compares what the renderer makes of them, as HTML, as view rows, as JSON and as saved text. A
 * fixture wires source, agent registry, fixed clock and renderer together, so a case sets the
 * source's lists and then calls the renderer. Rendering leaves state behind: the registry keeps
 * the agents it met, the renderer keeps the number of terminal commands it last saw, and a new
 * command moves the change marker in the source. The order of renderings inside a case therefore
 * matters. The last two cases need no fixture and check the JSON reader and the escaping on their
 * own.
 */
#include "src/internal_relay/host_views/protocol_render.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include "src/internal_relay/host_views/fake_protocol_source.h"

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;

class ProtocolRendering : public ::testing::Test {
 protected:
  // Local times are printed in the process's time zone, so it is pinned to UTC; on a machine in
  // another zone the expected 09:05:07 would not match. tzset makes the C library take up the
  // changed variable, which stays set for the rest of the process.
  ProtocolRendering() { ::setenv("TZ", "UTC", 1), ::tzset(); }
  FakeProtocolSource source_;
  AgentRegistry agents_;
  // 2 March 2026, 09:05:07 UTC.
  base::FakeClock clock_{std::chrono::system_clock::time_point(1772442307s)};
  // Stays the last member: the renderer holds references to the three objects above, and members
  // are built in declaration order and destroyed in reverse, so those outlive it.
  ProtocolRenderer renderer_{source_, agents_, clock_};
};

// Location, shell, time and the dropped-output fields keep their defaults, so a case sets them
// where it needs them. Passing false for `complete` gives a command that is still running.
TerminalCommand command(std::string text, std::vector<std::string> output, bool complete = true) {
  TerminalCommand c;
  c.command_text = std::move(text);
  c.output_lines = std::move(output);
  c.complete = complete;
  return c;
}

TEST_F(ProtocolRendering, EmptyListsGiveTheFiveEmptyStatesByteForByte) {
  // With no terminal commands the total stays at the renderer's starting value of 0, so the marker
  // must come through untouched: counter 7 and kind 2, the position of the process tab.
  source_.marker = {7, ActivityChangeKind::kProcess};
  const ProtocolParts parts = renderer_.render_protocol_html();
  const std::array<std::string, 5> expected{
      "<div .empty><div .empty-title>Bisher wurde kein Terminal geöffnet.</div><div "
      ".empty-text>Sobald die Gegenstelle in dieser Pelvantor ein Terminal öffnet, erscheint hier "
      "jeder Befehl mit seiner Ausgabe. Dieses Fenster zeigt die Befehle nur an. Eingaben sind "
      "hier nicht möglich.</div></div>",
      "<div .empty><div .empty-title>Bisher gab es keine Dateiübertragung.</div><div "
      ".empty-text>Sobald die Gegenstelle Dateien überträgt, erscheint hier jede Übertragung mit "
      "ihrem Fortschritt.</div></div>",
      "<div .empty><div .empty-title>Bisher hat kein KI-Agent einen Befehl ohne Terminal "
      "gestartet.</div><div .empty-text>Sobald ein KI-Agent über Quorvane Admin mit "
      "„process_run“ einen Befehl als eigenen Prozess auf diesem Rechner startet, erscheint er "
      "hier mit seinem Ergebnis.</div></div>",
      "<div .empty><div .empty-title>Bisher hat kein KI-Agent etwas bedient.</div><div "
      ".empty-text>Sobald ein KI-Agent über Quorvane Admin die Maus oder die Tastatur bedient "
      "oder den Bildschirm aufnimmt, erscheint hier jede Aktion.</div></div>",
      "<div .empty><div .empty-title>Bisher hat sich kein KI-Agent verbunden.</div><div "
      ".empty-text>Sobald ein KI-Agent über Quorvane Admin eine Verbindung zu diesem Rechner "
      "öffnet, erscheint sie hier.</div></div>"};
  EXPECT_EQ(parts.parts, expected);
  EXPECT_EQ(parts.busy, (std::array<bool, 5>{}));
  EXPECT_EQ(parts.activity, (std::pair<std::uint64_t, std::uint64_t>{7, 2}));
  EXPECT_EQ(parts.legend, "");
  // The text export of nothing is its heading alone.
  EXPECT_EQ(renderer_.ir_protocol_log(),
            "Protokoll der Pelvantor (aktuelle Kommandos)\r\nGespeichert am 02.03.2026 um "
            "09:05:07 Uhr\r\n");
}

// Every '<' of the HTML opens or closes one of the renderer's own elements.
void expect_only_own_elements(const std::string& html) {
  // Eight characters are enough for the longest tag accepted here: "</span>" has seven. The
  // character after the name must be a blank, ">" or "/", so a longer name such as "<bdo>" does
  // not pass as "<b".
  static const std::regex own(R"(^</?(div|b|span)[ >/])");
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const std::string tail = html.substr(at, 8);
    EXPECT_TRUE(std::regex_search(tail, own)) << "stray element at " << at << ": " << tail;
  }
}

TEST_F(ProtocolRendering, HostileTextsInEverySlotMakeNoElement) {
  // The text already ends in an entity, so the expected "&amp;amp;" shows that it is escaped as
  // plain text and not taken for finished HTML.
  const std::string evil = "<img src=x onerror=\"alert(1)\">&amp;";
  // The line break sends the second half through the code that indents a command's further lines,
  // which must escape as well. The command is unfinished and has lost lines, so the notes for both
  // are drawn beside the texts.
  TerminalCommand c = command(evil + "\n" + evil, {evil}, false);
  c.location = evil;
  c.shell = evil;
  c.dropped_lines = 3;
  source_.terminals = {TerminalViewRow{evil, evil, {evil}, {c}, true}};
  source_.transfers = {FileTransferView{true, 10, evil, evil, evil, {evil}, evil, 0}};
  source_.processes = {ProcessViewRow{evil, evil, evil, {evil}, false, true}};
  ActivityEntry entry;
  entry.peer_name = entry.source = entry.element = entry.action = evil;
  entry.error = evil;
  source_.entries = {entry};
  source_.sessions = {SessionRecord{evil, evil, evil, {}, {}, 1}};
  source_.titles = {AgentTitle{evil, evil}};
  const ProtocolParts parts = renderer_.render_protocol_html();
  for (const auto& part : parts.parts) {
    expect_only_own_elements(part);
    EXPECT_NE(part.find("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;&amp;amp;"),
              std::string::npos);
  }
  // The legend is built from the agent names and titles and is not one of the five parts, so the
  // loop above does not cover it.
  expect_only_own_elements(parts.legend);
  EXPECT_NE(parts.legend.find("<b>&lt;img src=x"), std::string::npos);
  // The text export writes the texts as they are.
  EXPECT_NE(renderer_.ir_protocol_log().find("> " + evil + "\r\n  " + evil + "\r\n"),
            std::string::npos);
}

// A peer's text (an agent's search text, a file name, a login name) that carries line breaks or
// terminal controls stays inside its own line of the saved text: it can neither start a made-up
// entry nor rewrite the lines shown by a terminal that prints the file.
TEST_F(ProtocolRendering, TheTextExportKeepsEveryTextOnItsOwnLine) {
  // Holds a copy of an entry's header and action line behind CR LF pairs, then lone CR, vertical
  // tab, form feed, an escape sequence, the Unicode line breaks U+0085, U+2028 and U+2029, and
  // DEL.
  const std::string forged =
      "x\r\n\r\n[06:00:00   \u00b7   Maus   \u00b7   Alice]\r\n    Aktion: Klick\rA\vB\fC"
      "\x1b[2K\u0085D\u2028E\u2029F\x7f";
  // The lone CR after "ls" stands apart from the CR LF pairs that follow: it must turn into a
  // blank, while a pair ends a line of the command.
  TerminalCommand c = command("ls\r" + forged, {forged}, false);
  c.location = c.shell = forged;
  source_.terminals = {TerminalViewRow{forged, forged, {forged}, {c}, true}};
  source_.transfers = {FileTransferView{true, 10, forged, forged, forged, {forged}, forged, 0}};
  source_.processes = {ProcessViewRow{forged, forged, forged, {forged}, false, true}};
  ActivityEntry entry;
  entry.peer_name = entry.source = entry.element = entry.action = forged;
  entry.error = forged;
  source_.entries = {entry};
  source_.sessions = {SessionRecord{forged, forged, forged, {}, {}, 1}};
  source_.titles = {AgentTitle{forged, forged}};
  const std::string text = renderer_.ir_protocol_log();
  std::size_t lines = 0;
  // Cuts the export at CR LF, its own line end. Whatever break or control character is then still
  // found inside a line came from a text.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    // Has to be an ASSERT: going on with npos, `end + 2` would wrap round to 1 and the loop would
    // start over near the beginning of the text.
    ASSERT_NE(end, std::string::npos) << "the text ends without a line end";
    const std::string line = text.substr(at, end - at);
    // A genuine header starts in the first column. The forged one may appear further along a line,
    // or behind the two blanks that indent a command's further lines, but not at the start.
    EXPECT_FALSE(line.starts_with("[06:00:00")) << line;
    for (const std::string_view bad :
         {"\r", "\n", "\v", "\f", "\x1b", "\x7f", "\u0085", "\u2028", "\u2029"})
      EXPECT_EQ(line.find(bad), std::string::npos) << line;
    ++lines;
    at = end + 2;
  }
  // Keeps the loop from passing on a nearly empty export, where no line would have carried the
  // forged text.
  EXPECT_GT(lines, 20u);
  // The text itself stays readable, each break a blank.
  EXPECT_NE(text.find("    Aktion: x    [06:00:00   \u00b7   Maus   \u00b7   Alice]      Aktion: "
                      "Klick A B C [2K D E F \r\n"),
            std::string::npos);
  // A command's own lines are still its lines.
  EXPECT_NE(text.find("> ls x\r\n  \r\n  [06:00:00"), std::string::npos);
}

// Two terminals with two commands each give the numbers 1 to 4: the count runs on into the second
// terminal. The second round must give the same numbers, so no count is carried over between
// renderings.
TEST_F(ProtocolRendering, CommandsAreNumberedAcrossTerminalsAndAgainPerRendering) {
  TerminalCommand two_lines = command("for f in *\ndo echo $f; done", {}, true);
  TerminalCommand partly = command("seq 2000", {"1999", "2000"});
  // 1998 lost lines and the two kept ones make up the 2000 of the command; the note with the count
  // goes above the kept output.
  partly.dropped_lines = 1998;
  TerminalCommand gone = command("cat big", {});
  // Tells output that was discarded from output that never existed: the former gets the note on
  // the terminal's limit, the latter "Keine Ausgabe."
  gone.output_dropped = true;
  source_.terminals = {
      TerminalViewRow{"02.03.2026 um 09:00:00", "", {"Welcome"}, {two_lines, partly}, false},
      TerminalViewRow{
          "02.03.2026 um 09:01:00", "", {}, {gone, command("sleep 9", {}, false)}, false}};
  // The figures 1000 and 3000 in the expected notes are kProtocolCommandLines and
  // kProtocolTerminalLines; changing a constant means changing these texts too.
  for (int round = 0; round < 2; ++round) {
    const std::string html = renderer_.render_protocol_html().parts[0];
    EXPECT_NE(html.find("<b>Befehl 1</b>"), std::string::npos);
    EXPECT_NE(html.find("<b>Befehl 4</b>"), std::string::npos);
    EXPECT_EQ(html.find("<b>Befehl 5</b>"), std::string::npos);
    EXPECT_NE(html.find("<div .command><b .mark>&gt;</b> for f in *\n  do echo $f; done</div>"
                        "<div .no-output>Keine Ausgabe.</div>"),
              std::string::npos);
    EXPECT_NE(html.find("<div .no-output>Die ersten 1998 Zeilen dieser Ausgabe sind nicht mehr "
                        "gespeichert. Das Protokoll behält je Befehl die letzten 1000 und je "
                        "Terminal höchstens 3000 Zeilen.</div><div .output>1999</div>"),
              std::string::npos);
    EXPECT_NE(html.find("<div .no-output>Die Ausgabe dieses Befehls ist nicht mehr gespeichert. "
                        "Das Protokoll behält je Terminal höchstens 3000 Zeilen.</div></div>"),
              std::string::npos);
    EXPECT_NE(html.find("<b .mark>&gt;</b> sleep 9</div><div .running>Dieser Befehl ist noch "
                        "nicht abgeschlossen.</div></div>"),
              std::string::npos);
  }
  const std::string text = renderer_.ir_protocol_log();
  // These commands have no time, shell, location or owner, and the header then keeps its separator
  // with nothing behind it: "[Befehl 3 · ]".
  EXPECT_NE(text.find("\r\n==== Terminal geöffnet am 02.03.2026 um 09:01:00 Uhr ====\r\n\r\n"
                      "[Befehl 3 · ]\r\n> cat big\r\n    (Die Ausgabe dieses Befehls"),
            std::string::npos);
  // In the text a finished command without output gets no note, unlike in the HTML; the blank line
  // before the next command follows directly.
  EXPECT_NE(text.find("[Befehl 1 · ]\r\n> for f in *\r\n  do echo $f; done\r\n\r\n[Befehl 2"),
            std::string::npos);
  EXPECT_NE(text.find("> sleep 9\r\n    (noch nicht abgeschlossen)\r\n"), std::string::npos);
  // The unfinished "sleep 9" keeps the terminal tab busy, although both rows carry false in their
  // last field.
  EXPECT_TRUE(renderer_.render_protocol_html().busy[0]);
}

TEST_F(ProtocolRendering, AnOwnedTerminalIsColouredAndItsCommandsCarryTheOwner) {
  TerminalCommand c = command("ls", {"a"});
  // Seconds since midnight: 32400 + 300 + 7 = 32707, printed as 09:05:07.
  c.time = ScreenTime{9 * 3600 + 5 * 60 + 7, 0};
  c.shell = "bash";
  c.location = "user@host:~";
  source_.terminals = {TerminalViewRow{"02.03.2026 um 09:00:00", "Agent <A>", {}, {c}, true}};
  const std::string html = renderer_.render_protocol_html().parts[0];
  // The whole fragment is compared, so order and nesting count: a head, one block per command,
  // then the waiting line, as the last command is complete. The owner is the first agent the
  // registry meets and gets colour 0 on all three blocks.
  EXPECT_EQ(html,
            "<div .block .agent style=\"border-left-color: rgb(37,99,235)\"><div "
            ".terminal-head>Terminal geöffnet am 02.03.2026 um 09:00:00 Uhr   ·   Agent "
            "&lt;A&gt;</div></div><div .block .agent style=\"border-left-color: "
            "rgb(37,99,235)\"><div .entry-head><b>Befehl 1</b>   09:05:07   ·   bash   ·   "
            "user@host:~   ·   Agent &lt;A&gt;</div><div .command><b .mark>&gt;</b> ls</div><div "
            ".output>a</div></div><div .block .agent style=\"border-left-color: "
            "rgb(37,99,235)\"><div .waiting>Das Terminal wartet auf den nächsten "
            "Befehl.</div></div>");
  EXPECT_NE(renderer_.ir_protocol_log().find(
                "[Befehl 1 · 09:05:07 · bash · user@host:~ · Agent <A>]\r\n> ls\r\n    a\r\n"),
            std::string::npos);
}

TEST_F(ProtocolRendering, ATransferPastAHundredPercentIsDrawnFullAndAFinishedOneHasNoBar) {
  // 140 percent must be drawn as width:100%, or the fill would run past its bar. The second
  // transfer is no longer running and has no detail texts, so both the bar and the detail line are
  // left out.
  source_.transfers = {FileTransferView{true, 140, "", "Empfang", "/tmp/a", {"1,5 MB"}, "Läuft", 0},
                       FileTransferView{false, 100, "", "Senden", "/tmp/b", {}, "Fertig", 1}};
  const ProtocolParts parts = renderer_.render_protocol_html();
  EXPECT_EQ(parts.parts[1],
            "<div .block><div .file-head><b>Empfang</b>   ·   <b class=\"state-running\">Läuft</b>"
            "</div><div .file-path>/tmp/a</div><div .bar><div .fill style=\"width:100%\" /></div>"
            "<div .file-detail>1,5 MB</div></div><div .block><div .file-head><b>Senden</b>   ·   "
            "<b class=\"state-done\">Fertig</b></div><div .file-path>/tmp/b</div></div>");
  // One running transfer is enough to make the tab busy, even beside a finished one.
  EXPECT_TRUE(parts.busy[1]);
}

TEST_F(ProtocolRendering, TheNinthAgentSharesTheFirstColourBesideItInTheLegend) {
  // Agents get their positions in the order of the sessions, 0 to 8. agent8 lands on 8 modulo 8 =
  // 0, the colour of agent0.
  for (int i = 0; i < 9; ++i)
    source_.sessions.push_back(
        SessionRecord{"agent" + std::to_string(i), "MCP", "peer", {}, {}, i});
  source_.titles = {AgentTitle{"agent0", "Aufräumen"}};
  const std::string legend = renderer_.render_protocol_html().legend;
  const std::string first =
      "<div .legend-entry><span .swatch style=\"background-color: "
      "rgb(37,99,235)\" /><b>agent0</b><span .legend-title>   ·   "
      "Aufräumen</span></div><div .legend-entry><span .swatch "
      "style=\"background-color: rgb(37,99,235)\" /><b>agent8</b></div>";
  // rfind with position 0 tests for a prefix. The legend is ordered by colour, not by appearance,
  // which puts agent8 directly after agent0 and before agent1.
  EXPECT_EQ(legend.rfind(first, 0), 0u) << legend;
  EXPECT_NE(legend.find("rgb(100,116,139)\" /><b>agent7</b></div>"), std::string::npos);
  // The text follows the legend's order but keeps the colon and blank after a name without a
  // title, where the legend leaves the title element out.
  EXPECT_NE(renderer_.ir_protocol_log().find("\r\nAgenten:\r\n    agent0: Aufräumen\r\n    "
                                             "agent8: \r\n    agent1: \r\n"),
            std::string::npos);
}

TEST_F(ProtocolRendering, ActionAndSessionRows) {
  ActivityEntry entry;
  entry.local_time = clock_.wall_now();
  entry.source = "Maus";
  entry.action = "Klick";
  entry.repeat_count = 3;
  entry.peer_name = "Agent";
  entry.running = true;
  // Copied from the first entry, then turned around in each optional piece: no repeat, no peer,
  // not running, but with an element and an error. Together the two entries show every piece
  // present and absent.
  ActivityEntry once = entry;
  once.repeat_count = 1;
  once.peer_name = "";
  once.running = false;
  once.element = "OK-Knopf";
  once.error = "weg";
  source_.entries = {entry, once};
  // 61 seconds after 09:05:07 is 09:06:08, so the carry from seconds into minutes is covered.
  // Having an end time is what makes the status line read "Beendet".
  SessionRecord ended{"Agent", "MCP", "1.2.3.4", clock_.wall_now(), clock_.wall_now() + 61s, 1};
  source_.sessions = {ended};
  source_.titles = {AgentTitle{"Agent", "Backups prüfen"}};
  const auto actions = renderer_.activity_view_rows();
  ASSERT_EQ(actions.size(), 2u);
  // A repeat count of 3 is written as "(3-mal)"; a count of 1 is not mentioned, and an empty peer
  // name drops its separator too, as the second row shows.
  EXPECT_EQ(actions[0].header, "09:05:07   ·   Maus (3-mal)   ·   Agent");
  EXPECT_EQ(actions[0].lines, std::vector<std::string>{"Aktion: Klick (läuft)"});
  EXPECT_EQ(actions[1].header, "09:05:07   ·   Maus");
  EXPECT_EQ(actions[1].lines,
            (std::vector<std::string>{"Element: OK-Knopf", "Aktion: Klick", "Fehler: weg"}));
  const auto sessions = renderer_.session_view_rows();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].header, "09:05:07   ·   MCP   ·   Agent");
  EXPECT_EQ(sessions[0].lines, (std::vector<std::string>{"Von: 1.2.3.4", "Aufgabe: Backups prüfen",
                                                         "Status: Beendet um 09:06:08 Uhr"}));
  const ProtocolParts parts = renderer_.render_protocol_html();
  EXPECT_NE(parts.parts[3].find("<b class=\"state-running\">09:05:07"), std::string::npos);
  // The entry without a peer name gets a plain block with no agent colour, and its error selects
  // the problem state.
  EXPECT_NE(parts.parts[3].find("<div .block><div .file-head><b class=\"state-problem\">"),
            std::string::npos);
  EXPECT_NE(parts.parts[4].find("<b class=\"state-ended\">"), std::string::npos);
  EXPECT_TRUE(parts.busy[3]);
  // An ended session does not keep its tab busy, whereas the running action above does.
  EXPECT_FALSE(parts.busy[4]);
  const std::string text = renderer_.ir_protocol_log();
  EXPECT_NE(text.find("\r\n==== Bedienaktionen von KI-Agenten ====\r\n\r\n[09:05:07   ·   Maus "
                      "(3-mal)   ·   Agent]\r\n    Aktion: Klick (läuft)\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\n==== MCP-Verbindungen ====\r\n\r\n[09:05:07   ·   MCP   ·   Agent]\r\n"
                      "    Von: 1.2.3.4\r\n"),
            std::string::npos);
  // A list without entries leaves out its whole section in the text, heading included, while the
  // HTML tab shows its empty state.
  EXPECT_EQ(text.find("Dateiübertragungen"), std::string::npos);
}

TEST_F(ProtocolRendering, ANewTerminalCommandIsAnActivityOfTheTerminalTabOnce) {
  source_.marker = {5, ActivityChangeKind::kSession};
  source_.terminals = {TerminalViewRow{"x", "", {}, {command("ls", {})}, false}};
  // The command total rises from the remembered 0 to 1, so the rendering itself touches the
  // marker: 5 becomes 6 and the kind changes from session to terminal, 0. The second rendering
  // sees 1 again and leaves it alone.
  EXPECT_EQ(renderer_.render_protocol_html().activity,
            (std::pair<std::uint64_t, std::uint64_t>{6, 0}));
  EXPECT_EQ(renderer_.render_protocol_html().activity,
            (std::pair<std::uint64_t, std::uint64_t>{6, 0}));
  source_.activity_log_touch(ActivityChangeKind::kFileTransfer);
  source_.terminals.clear();  // the total goes back to nothing, which is no new command
  EXPECT_EQ(renderer_.render_protocol_html().activity,
            (std::pair<std::uint64_t, std::uint64_t>{7, 1}));
  source_.terminals = {TerminalViewRow{"x", "", {}, {command("ls", {})}, false}};
  // The rendering with no terminals must have lowered the remembered total to 0. Had it kept 1,
  // this command would not count as new and the counter would stay at 7 instead of reaching 8.
  EXPECT_EQ(renderer_.render_protocol_html().activity,
            (std::pair<std::uint64_t, std::uint64_t>{8, 0}));
  // The export reads the lists without counting.
  source_.terminals[0].commands.push_back(command("pwd", {}));
  renderer_.ir_protocol_log();
  // A second command exists by now, yet the marker in the source is still 8, so saving the text
  // does not use up the change that the next rendering has to report.
  EXPECT_EQ(source_.marker.counter, 8u);
}

TEST_F(ProtocolRendering, TheIpcAnswersAreTheLocalOnes) {
  source_.terminals = {TerminalViewRow{"x", "Agent \"Q\"", {}, {command("ls", {"ä\xff"})}, true}};
  source_.revision = {1, 2, 3, 4, 5};
  source_.marker = {9, ActivityChangeKind::kActivity};
  // Comes before the IPC answer on purpose: this rendering counts the new command and moves the
  // marker from 9 to 10. The answer then renders with the same total and reports 10 as well, so
  // the two can be compared.
  const ProtocolParts local = renderer_.render_protocol_html();
  const auto answer = protocol_ipc_answer(renderer_, "internal-protocol-parts");
  ASSERT_TRUE(answer.has_value());
  const auto parsed = parse_protocol_parts_json(*answer);
  ASSERT_TRUE(parsed.has_value()) << *answer;
  // Bytes that are not UTF-8 cross as U+FFFD, the rest as rendered.
  ProtocolParts expected = local;
  // The local rendering passes the stray byte through unchanged; it is replaced when the parts are
  // written as JSON. The valid two-byte "ä" before it must survive.
  const std::size_t bad = expected.parts[0].find('\xff');
  ASSERT_NE(bad, std::string::npos);
  expected.parts[0].replace(bad, 1, "\uFFFD");
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(protocol_ipc_answer(renderer_, "internal-protocol-version"), "1-2-3-4-5");
  // The export carries the time of saving, so two calls give the same text here because the clock
  // stands still.
  EXPECT_EQ(protocol_ipc_answer(renderer_, "internal-protocol-text"), renderer_.ir_protocol_log());
  EXPECT_EQ(protocol_ipc_answer(renderer_, "internal-host-status"), std::nullopt);
}

TEST(ProtocolPartsJson, ReadsOnlyTheServersShape) {
  ProtocolParts parts;
  parts.parts = {"a", "b", "c", "d", "e"};
  parts.busy = {true, false, true, false, false};
  // The largest 64-bit value must come back exactly; a reader that went through a double, exact
  // only up to 2^53, would round it.
  parts.activity = {18446744073709551615u, 4};
  parts.legend = "<b>x</b>";
  EXPECT_EQ(parse_protocol_parts_json(protocol_parts_json(parts)), parts);
  // Past the first three, each text departs from the shape in one place: a missing part, a number
  // as a part, 0 as a flag, a negative counter, null as the legend, and an extra fifth element.
  // None may be converted or ignored.
  for (const char* bad :
       {"", "[]", "null", "[[\"a\",\"b\",\"c\",\"d\"],[true,true,true,true,true],[1,2],\"\"]",
        "[[\"a\",\"b\",\"c\",\"d\",1],[true,true,true,true,true],[1,2],\"\"]",
        "[[\"a\",\"b\",\"c\",\"d\",\"e\"],[true,true,true,true,0],[1,2],\"\"]",
        "[[\"a\",\"b\",\"c\",\"d\",\"e\"],[true,true,true,true,true],[-1,2],\"\"]",
        "[[\"a\",\"b\",\"c\",\"d\",\"e\"],[true,true,true,true,true],[1,2],null]",
        "[[\"a\",\"b\",\"c\",\"d\",\"e\"],[true,true,true,true,true],[1,2],\"\",5]"})
    EXPECT_EQ(parse_protocol_parts_json(bad), std::nullopt) << bad;
}

TEST(HtmlEscape, ReplacesTheFourCharactersOnce) {
  // "<" must give "&lt;" and not "&amp;lt;", so the ampersands the function writes are not escaped
  // again. An entity already in the input is plain text and does gain one, and the single quote
  // stays as it is.
  EXPECT_EQ(html_escape("a&b<c>d\"e'&amp;"), "a&amp;b&lt;c&gt;d&quot;e'&amp;amp;");
}

}  // namespace
}  // namespace libquorvane::internal_relay
