// What veltmon prints for names it cannot trust and counters that move: a connection name is
// any bytes the daemon chose, and it must neither drive the terminal nor break the JSON or
// the exposition format.
#include "render.h"

#include <gtest/gtest.h>

#include "../common/case_name.h"
#include "prometheus_export.h"

namespace {

// Checks the text that the render functions return, with no process and no server: entries,
// metrics and watch state are built in memory, passed to a formatter, and the result is compared
// with literal text. A table runs each name through the terminal, label and JSON forms, because
// the three escape different bytes. The watch tests depend on state carried from one response to
// the next: the previous metrics with the elapsed seconds give the rates, and remember() fills the
// round-trip histories. The export tests search the finished text for whole sample lines.
struct NameCase {
  const char* what;
  std::string bytes;
  std::string terminal;  // display_name
  std::string label;     // label_value
  std::string json;      // the name in JSON output, quotes included
};

// gtest shows a case by its description.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

// Some literals are split after a hex escape because such an escape takes in every hex digit that
// follows: unsplit, \xB8 before "benhavn" would swallow the b and the e. The three forms differ by
// row. DEL is escaped for the terminal and kept in labels and JSON, while each invalid byte shows
// as \xNN on the terminal and as one U+FFFD elsewhere, so the three-byte surrogate gives three of
// them.
const NameCase kNames[] = {
    {"plain", "berlin-1", "berlin-1", "berlin-1", "\"berlin-1\""},
    {"utf8 kept",
     "k\xC3\xB8"
     "benhavn",
     "k\xC3\xB8"
     "benhavn",
     "k\xC3\xB8"
     "benhavn",
     "\"k\xC3\xB8"
     "benhavn\""},
    {"escape sequence", "\x1b[2Jx", "\\x1B[2Jx", "\x1b[2Jx", "\"\\u001b[2Jx\""},
    {"newline and tab", "a\nb\tc", "a\\x0Ab\\x09c", "a\\nb\tc", "\"a\\nb\\tc\""},
    {"quote and backslash", "a\"b\\c", "a\"b\\\\c", "a\\\"b\\\\c", "\"a\\\"b\\\\c\""},
    {"DEL",
     "a\x7F"
     "b",
     "a\\x7Fb",
     "a\x7F"
     "b",
     "\"a\x7F"
     "b\""},
    {"invalid bytes", "x\xFF\xC3", "x\\xFF\\xC3", "x\xEF\xBF\xBD\xEF\xBF\xBD",
     "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"overlong slash", "\xC0\xAF", "\\xC0\\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD",
     "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"C1 control",
     "\xC2\x9B"
     "1m",
     "\\xC2\\x9B1m",
     "\xC2\x9B"
     "1m",
     "\"\xC2\x9B"
     "1m\""},
};

using haldo_test::case_name;

class Names : public testing::TestWithParam<NameCase> {};

TEST_P(Names, AreSafeOnATerminalAndInLabelsAndJson) {
  const NameCase& c = GetParam();
  EXPECT_EQ(c.terminal, veltmon::display_name(c.bytes));
  EXPECT_EQ(c.label, veltmon::label_value(c.bytes));
  // The whole line is compared as text, so key order and the absence of spaces count too. Node id
  // 1 must come out padded to 16 hex digits.
  EXPECT_EQ(
      R"({"count":1,"connections":[{"peer_node_id":"0000000000000001","name":)" + c.json + "}]}",
      veltmon::json_line(veltmon::list_json({veltmon::ConnEntry{1, c.bytes}})));
}

INSTANTIATE_TEST_SUITE_P(Render, Names, testing::ValuesIn(kNames), case_name<NameCase>);

// Every field under its own name, each with a value no other field has.
TEST(Render, MetricsJsonNamesEachWireFieldByItsOwnValue) {
  veltmon::Metrics m;
  // 5000000000 does not fit in 32 bits: cut to that width it would print as 705032704, so this
  // value also shows that the byte total keeps its 64 bits.
  m.velt = veltmon::ConnMetrics{.rtt_last = 1,
                                .rtt_avg_10 = 2,
                                .rtt_avg_100 = 3,
                                .jitter = 4,
                                .bytes_sent_total = 5000000000,
                                .retrans_count = 6,
                                .ack_count = 7,
                                .unacked_bytes = 8,
                                .optimal_inflight = 9,
                                .links_count = 1};
  // rtt_last exists on the connection (1) and on the link (20), so a mix-up of the two levels
  // shows in the output.
  m.links = {veltmon::LinkMetrics{.local_link_id = 10,
                                  .status = 11,
                                  .encrypt_errors = 12,
                                  .decrypt_errors = 13,
                                  .send_errors = 14,
                                  .recv_errors = 15,
                                  .total_encrypted = 16,
                                  .total_decrypted = 17,
                                  .bandwidth = 18,
                                  .nat_changes_count = 19,
                                  .rtt_last = 20,
                                  .tt_last = 21}};
  m.tun = veltmon::TunMetrics{.bytes_read = 22,
                              .bytes_written = 23,
                              .packets_read = 24,
                              .packets_written = 25,
                              .read_errors = 26,
                              .write_errors = 27};
  // Compared as text and not as parsed JSON, which fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(R"({"peer_node_id":"00000000000000ab","name":"x","rtt_last":1,"rtt_avg_10":2,)"
            R"("rtt_avg_100":3,"jitter":4,"bytes_sent_total":5000000000,"retrans_count":6,)"
            R"("ack_count":7,"unacked_bytes":8,"optimal_inflight":9,"links_count":1,"links":[)"
            R"({"local_link_id":10,"status":11,"encrypt_errors":12,"decrypt_errors":13,)"
            R"("send_errors":14,"recv_errors":15,"total_encrypted":16,"total_decrypted":17,)"
            R"("bandwidth":18,"nat_changes_count":19,"rtt_last":20,"tt_last":21}],)"
            R"("tun":{"bytes_read":22,"bytes_written":23,"packets_read":24,"packets_written":25,)"
            R"("read_errors":26,"write_errors":27}})",
            veltmon::json_line(veltmon::metrics_json(veltmon::ConnEntry{0xAB, "x"}, m)));
}

TEST(Render, SparklineSpansTheBlocksFromLowestToHighest) {
  EXPECT_EQ("", veltmon::sparkline({}));
  // The scale runs from the smallest sample to the largest, not from zero: 10 is the lowest here
  // and gets the lowest block.
  EXPECT_EQ("\u2581\u2588", veltmon::sparkline({10, 90}));
  // 50 lies halfway, at 3.5 on the block scale of 0 to 7, and the expected block is number 3, so
  // the half step goes down.
  EXPECT_EQ("\u2581\u2584\u2588", veltmon::sparkline({0, 50, 100}));
  EXPECT_EQ("\u2584\u2584\u2584", veltmon::sparkline({7, 7, 7}));  // flat: the middle
}

TEST(Render, RateIsUnknownWhenTheCounterWentDownOrNoTimePassed) {
  EXPECT_DOUBLE_EQ(50.0, *veltmon::rate_per_second(100, 150, 1.0));
  // An unchanged counter is a known rate of zero, which must stay distinct from the empty result
  // of the two cases below.
  EXPECT_DOUBLE_EQ(0.0, *veltmon::rate_per_second(100, 100, 0.5));
  EXPECT_FALSE(veltmon::rate_per_second(150, 100, 1.0).has_value());
  EXPECT_FALSE(veltmon::rate_per_second(100, 150, 0.0).has_value());
}

// Every column of the link tables stands apart from the one before, however wide its value:
// beside an unknown rate ("-") or a rate, a five-digit error count must not read as one word.
TEST(Render, LinkTableColumnsStayApartWhateverTheirWidth) {
  veltmon::Metrics m;
  m.links = {veltmon::LinkMetrics{.local_link_id = 1,
                                  .status = 255,
                                  .encrypt_errors = 10231,
                                  .total_encrypted = 1000,
                                  .total_decrypted = 123456789012,
                                  .bandwidth = 4000000000,
                                  .nat_changes_count = 99999,
                                  .rtt_last = 123456,
                                  .tt_last = 65432}};
  const veltmon::ConnEntry conn{.peer_node_id = 1, .name = "a"};
  // Cuts out the row of link 1 without its newlines. The search runs from the end of the text, and
  // the pattern holds the id right-aligned in six columns, so a 1 elsewhere in the text does not
  // match.
  const auto link_line = [](const std::string& text) {
    const size_t at = text.rfind("\n     1 ");
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  veltmon::WatchState first;  // no earlier response: every rate is "-"
  EXPECT_EQ("     1 255 123456 65432        -        - 10231 99999",
            link_line(veltmon::metrics_text(conn, m, &first)));
  veltmon::WatchState second;
  // The copy has to be taken before the counter is raised below. Previous is then 1000 and current
  // 1084, which over 1.0 s gives 84/s, while the untouched decrypted total gives 0.0/s.
  second.previous = m;
  second.seconds_since_previous = 1.0;
  m.links[0].total_encrypted += 84;
  EXPECT_EQ("     1 255 123456 65432     84/s    0.0/s 10231 99999",
            link_line(veltmon::metrics_text(conn, m, &second)));
  // Without a watch state the row holds totals in place of rates, and the four error counts are
  // joined by slashes. The encrypted total is 1084 because of the raise above.
  EXPECT_EQ(
      "     1     255 123456 65432 4000000000        1084 123456789012  10231/0/0/0     99999",
      link_line(veltmon::metrics_text(conn, m)));
}

TEST(Render, WatchHistoryKeepsTheLastSamplesOfLinksStillThere) {
  veltmon::WatchState state;
  veltmon::Metrics m;
  m.links = {veltmon::LinkMetrics{.local_link_id = 1}, veltmon::LinkMetrics{.local_link_id = 2}};
  // i runs from 0 to kHistory + 4, five samples more than the history holds, so samples 0 to 4
  // must have dropped off the front.
  for (uint32_t i = 0; i < veltmon::WatchState::kHistory + 5; ++i) {
    m.velt.rtt_last = i;
    m.links[0].rtt_last = 100 + i;
    state.remember(m);
  }
  ASSERT_EQ(veltmon::WatchState::kHistory, state.connection_rtt.size());
  EXPECT_EQ(5u, state.connection_rtt.front());
  // link_rtt is keyed by local_link_id, not by position in links: key 1 is links[0], whose last
  // sample was 100 + kHistory + 4.
  EXPECT_EQ(100u + veltmon::WatchState::kHistory + 4, state.link_rtt[1].back());
  m.links.pop_back();  // link 2 is gone from the next response
  state.remember(m);
  EXPECT_EQ(0u, state.link_rtt.count(2));
}

TEST(Render, ExportTimesAreSecondsAndTunIsExportedOnce) {
  veltmon::Metrics m;
  m.velt.rtt_last = 1234;
  m.links = {veltmon::LinkMetrics{.local_link_id = 3, .tt_last = 7}};
  m.tun.bytes_read = 99;
  // Both connections carry the same metrics, so the samples differ by their labels alone. The tun
  // counters are passed once, beside the list.
  const std::string text = veltmon::prometheus_text(
      {{veltmon::ConnEntry{0xA, "a"}, m}, {veltmon::ConnEntry{0xB, "b"}, m}}, 2, m.tun);
  EXPECT_NE(std::string::npos,
            text.find("haldo_connection_rtt_last_seconds{peer=\"000000000000000a\",name=\"a\"} "
                      "1.234\n"));
  EXPECT_NE(std::string::npos,
            text.find("haldo_link_tt_last_seconds{peer=\"000000000000000b\",name=\"b\",link=\"3\"} "
                      "0.007\n"));
  // The newline in front ties the match to the start of a line, so the name inside a comment line
  // of the format does not count.
  EXPECT_NE(std::string::npos, text.find("\nhaldo_tun_read_bytes_total 99\n"));
  // Each labelled sample has one opening brace: 2 * 10 for the connections and 2 * 11 for their
  // single links make 42. The sum equals 1 exactly when there are 42, so a labelled tun sample
  // would break it.
  EXPECT_EQ(1u, std::count(text.begin(), text.end(), '{') - 2 * 10 - 2 * 11 + 1)
      << "10 connection and 11 link families, two samples each; tun without labels";
}

TEST(Render, ExportWithoutConnectionsHasNoTunSeries) {
  const std::string text = veltmon::prometheus_text({}, 0, std::nullopt);
  EXPECT_NE(std::string::npos, text.find("\nhaldo_connections 0\n"));
  // Searching for the bare prefix also rules out comment lines that announce a tun family without
  // a sample.
  EXPECT_EQ(std::string::npos, text.find("haldo_tun_"));
}

}  // namespace
