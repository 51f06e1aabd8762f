// The reported-IP CSV report: which observations give a row, the row's form,
// append across runs, an unopenable file, faults and write errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "netflowlib/csv_writer.h"
#include "tests/netflowlib/entry_test_support.h"

namespace netflow {
namespace {

using test_support::Addr;
using test_support::CountOf;
using test_support::MakeEntry;
using test_support::Mapped;
using test_support::ProcessorRig;
using testsupport::ReadFile;

// Sets just the path; a test that needs its own sink puts it on the returned options before Start.
EntryOptions reportAt(const std::filesystem::path& p) {
  EntryOptions o;
  o.reportPath = p.string();
  return o;
}

// Two processors in turn open the same path, the first gone with its rig before the second starts.
// The exact text at the end shows that the second run kept the first row and that neither run
// wrote a header.
TEST(Report, AppendsAcrossRunsWithoutHeader) {
  testsupport::TempFolder dir;
  const auto path = dir.file("report.csv");
  for (int run = 0; run < 2; ++run) {
    ProcessorRig rig;
    // The rig takes the list as text and as a parsed set, and a test has to fill both by hand. A
    // non-empty text is enough to get the file opened, while the set decides which addresses
    // match.
    rig.settings.ReportAnyIP = "192.0.2.1";
    rig.settings.ReportAnyIPMap.Add(Addr("192.0.2.1"));
    rig.Start(reportAt(path));
    ASSERT_TRUE(std::filesystem::exists(path)) << "the report is opened when the processor is made";
    // The listed address is the destination in the first run and the source in the second, so both
    // ends of the "any" list are covered, and with them the two protocol names.
    if (run == 0) {
      rig.Process({MakeEntry(6, "192.0.2.10", 51000, "192.0.2.1", 443)});
    } else {
      rig.Process({MakeEntry(17, "192.0.2.1", 53, "192.0.2.10", 5353)});
    }
    // Every row is on disk as soon as it is reported.
    EXPECT_EQ(CountOf(ReadFile(path), "\n"), static_cast<std::size_t>(run + 1));
  }
  EXPECT_EQ(ReadFile(path), "192.0.2.10,51000,192.0.2.1,443,6,tcp\n192.0.2.1,53,192.0.2.10,5353,17,udp\n");
#ifndef _WIN32
  using std::filesystem::perms;
  // The owner must be able to read and write, and beyond that only reading by group and others is
  // allowed. Modes 0644 and 0600 both pass, so a stricter umask does not fail the test; 0664
  // would.
  const perms p = std::filesystem::status(path).permissions();
  EXPECT_EQ(p & (perms::owner_read | perms::owner_write), perms::owner_read | perms::owner_write);
  EXPECT_EQ(p & ~(perms::owner_read | perms::owner_write | perms::group_read | perms::others_read),
            perms::none);
#endif
}

// Reporting and recording are checked apart, since neither implies the other. An entry with an
// ignored address still gives its row but stays out of the connection map, and an entry that
// matches no list gives no row but is recorded.
TEST(Report, WhichObservationsGiveARow) {
  struct Case {
    const char* name;
    Entry e;
    const char* row;  // nullptr: no row
    bool recorded;
  };
  // The source is replaced by the IPv4-mapped form of an address that the set holds in plain form.
  // The row is expected all the same, so the lookup must treat both forms as one address.
  Entry mappedSrc = MakeEntry(6, "192.0.2.7", 1234, "198.51.100.1", 80);
  mappedSrc.SrcIP = Mapped("192.0.2.1");
  const Case cases[] = {
      {"any list, source", MakeEntry(6, "192.0.2.1", 443, "192.0.2.10", 51000),
       "192.0.2.1,443,192.0.2.10,51000,6,tcp", true},
      {"ignored address, other one reported", MakeEntry(17, "192.0.2.99", 5000, "192.0.2.1", 53),
       "192.0.2.99,5000,192.0.2.1,53,17,udp", false},
      {"protocol 1 leaves the last field empty", MakeEntry(1, "192.0.2.1", 0, "192.0.2.10", 0),
       "192.0.2.1,0,192.0.2.10,0,1,", false},
      {"invalid destination is never reported", MakeEntry(6, "192.0.2.1", 1, "255.255.255.255", 2), nullptr,
       false},
      {"missing address is never reported", MakeEntry(6, "192.0.2.1", 1, "", 2), nullptr, false},
      {"source list matches the source", MakeEntry(6, "198.51.100.7", 1, "203.0.113.5", 2),
       "198.51.100.7,1,203.0.113.5,2,6,tcp", true},
      {"source list ignores the destination", MakeEntry(6, "203.0.113.5", 2, "198.51.100.7", 1), nullptr,
       true},
      {"destination list matches the destination", MakeEntry(17, "203.0.113.5", 2, "2001:db8::7", 1),
       "203.0.113.5,2,2001:db8::7,1,17,udp", true},
      {"destination list ignores the source", MakeEntry(17, "2001:db8::7", 1, "203.0.113.5", 2), nullptr,
       true},
      {"IPv4-mapped address written as its IPv4 text", mappedSrc, "192.0.2.1,1234,198.51.100.1,80,6,tcp",
       true},
  };
  // A new rig for each entry: the report is appended to and the map accumulates, so a shared rig
  // would mix one case's result into the next.
  for (const Case& c : cases) {
    ProcessorRig rig;
    rig.settings.ReportAnyIP = "192.0.2.1";
    rig.settings.ReportSrcIP = "198.51.100.7";
    rig.settings.ReportDstIP = "2001:db8::7";
    rig.settings.ReportAnyIPMap.Add(Addr("192.0.2.1"));
    rig.settings.ReportSrcIPMap.Add(Addr("198.51.100.7"));
    rig.settings.ReportDstIPMap.Add(Addr("2001:db8::7"));
    rig.settings.IgnoredIps.Add(Addr("192.0.2.99"));
    const auto path = rig.dir.file("report.csv");
    rig.Start(reportAt(path));
    rig.Process({c.e});
    EXPECT_EQ(ReadFile(path), c.row ? std::string(c.row) + "\n" : "") << c.name;
    EXPECT_EQ(rig.Recorded().size(), c.recorded ? 1u : 0u) << c.name;
  }
}

// Whether the file is opened depends on the text, not on the set. The entry's source looks like
// the address in the text, but with the set empty nothing matches and the file stays empty.
TEST(Report, AListTextWithoutAddressesStillOpensTheFile) {
  ProcessorRig rig;
  rig.settings.ReportSrcIP = " 192.0.2.1";  // yields no address: the set stays empty
  const auto path = rig.dir.file("report.csv");
  rig.Start(reportAt(path));
  rig.Process({MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2)});
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(Report, AnUnopenableFileIsLoggedOnceAndNothingIsWritten) {
  ProcessorRig rig;
  rig.settings.ReportAnyIP = "192.0.2.1";
  rig.settings.ReportAnyIPMap.Add(Addr("192.0.2.1"));
  // The parent folder is missing, so the file cannot be created.
  const auto path = rig.dir.file("no-such-folder") / "report.csv";
  rig.Start(reportAt(path));
  // The two entries are one connection seen from both directions, so the map ends with a single
  // key. Both match the list, which gives a repeated log line two chances to appear.
  rig.Process({MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2), MakeEntry(6, "192.0.2.2", 2, "192.0.2.1", 1)});
  EXPECT_EQ(rig.Recorded().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string log = rig.Log();
  // The check stops before the system's own reason, whose wording differs between platforms.
  const std::string line = "Error opening CSV report file. error: open " + path.string() + ": ";
  EXPECT_EQ(CountOf(log, line), 1u) << log;
  EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
  EXPECT_TRUE(rig.faults.empty());
}

TEST(Report, AFaultInTheReportIsPrintedAndTheEntryGoesOn) {
  ProcessorRig rig;
  rig.settings.ReportAnyIP = "192.0.2.1";
  rig.settings.ReportAnyIPMap.Add(Addr("192.0.2.1"));
  EntryOptions options = reportAt(rig.dir.file("report.csv"));
  // The sink takes the row's text in place of the file. An exception from it is a fault, handled
  // apart from the error text that a sink can return.
  options.reportSink = [](std::string_view) -> std::string { throw std::runtime_error("disk on fire"); };
  rig.Start(std::move(options));
  rig.Process({MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2), MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2)});
  // One fault for each entry: the first exception does not switch the report off, unlike the
  // returned error in TheFirstWriteErrorSticks.
  ASSERT_EQ(rig.faults.size(), 2u);
  EXPECT_EQ(rig.faults[0].rfind("Panic: disk on fire\nStacktrace:\n", 0), 0u) << rig.faults[0];
  EXPECT_EQ(rig.faults[0].back(), '\n');
  // The processor went on: both observations are recorded, nothing logged.
  EXPECT_EQ(rig.Recorded().begin()->second, 2u);
  // The fault text goes to the rig's fault list and not to the log.
  EXPECT_EQ(rig.Log().find("[PANIC]"), std::string::npos);
}

// A non-empty string from the sink is a write error, an empty one is success. After the first
// error the writer gives up for good, so later rows never reach the sink.
TEST(Report, TheFirstWriteErrorSticks) {
  ProcessorRig rig;
  rig.settings.ReportAnyIP = "192.0.2.1";
  rig.settings.ReportAnyIPMap.Add(Addr("192.0.2.1"));
  std::vector<std::string> reached;
  EntryOptions options = reportAt(rig.dir.file("report.csv"));
  options.reportSink = [&reached](std::string_view data) -> std::string {
    reached.emplace_back(data);
    // Only the first call fails. The sink would accept a second one, so the single row in
    // `reached` proves that the writer did not try again.
    return reached.size() == 1 ? "write report.csv: no space left on device" : "";
  };
  rig.Start(std::move(options));
  rig.Process({MakeEntry(6, "192.0.2.1", 1, "192.0.2.2", 2), MakeEntry(6, "192.0.2.1", 3, "192.0.2.2", 4),
               MakeEntry(6, "192.0.2.1", 5, "192.0.2.2", 6)});
  EXPECT_EQ(reached, std::vector<std::string>{"192.0.2.1,1,192.0.2.2,2,6,tcp\n"});
  EXPECT_TRUE(rig.faults.empty());
  EXPECT_EQ(rig.Log().find("no space"), std::string::npos);  // write errors are not logged
  // The ports differ in each entry, giving three keys: a failed report does not hold back the
  // recording.
  EXPECT_EQ(rig.Recorded().size(), 3u);
}

// A field is quoted when it holds a comma, a quote, a line feed or a carriage return, or when it
// starts with a space or tab; spaces inside or at the end need no quotes. Quotes within are
// doubled, so a field of one quote becomes four. An empty field stays bare, and a row without
// fields is just the line end.
TEST(CsvWriter, Quoting) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string row;
  };
  const Case cases[] = {
      {{"192.0.2.1", "443", "", "tcp"}, "192.0.2.1,443,,tcp\n"},
      {{"a,b", "say \"hi\"", "two\nlines", "cr\r"}, "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\"\n"},
      {{" lead", "\tlead", "trail ", "in side"}, "\" lead\",\"\tlead\",trail ,in side\n"},
      {{"\""}, "\"\"\"\"\n"},
      {{}, "\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    CsvWriter w([&out](std::string_view d) {
      out.append(d);
      return std::string();
    });
    EXPECT_FALSE(w.Write(c.fields));
    // These rows are far smaller than the buffer, so `out` is complete only after Flush.
    EXPECT_FALSE(w.Flush());
    EXPECT_EQ(out, c.row);
  }
}

TEST(CsvWriter, BuffersUpTo4096Bytes) {
  std::vector<std::size_t> writes;
  std::string out;
  CsvWriter w([&](std::string_view d) {
    writes.push_back(d.size());
    out.append(d);
    return std::string();
  });
  const std::string field(99, 'x');  // 100 bytes per row
  const std::string_view row[] = {field};
  // Forty rows make 4000 bytes, which still fit. The next row fills the remaining 96 bytes, the
  // 4096 go out together, and its last 4 bytes wait for Flush; a row may thus be split between two
  // writes.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(w.Write(row));
  EXPECT_TRUE(writes.empty());
  ASSERT_FALSE(w.Write(row));  // 4100 bytes: the full buffer goes out
  EXPECT_EQ(writes, std::vector<std::size_t>{4096});
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(writes, (std::vector<std::size_t>{4096, 4}));
  // A field larger than the buffer passes through whole.
  const std::string big(10000, 'y');
  const std::string_view bigRow[] = {big};
  ASSERT_FALSE(w.Write(bigRow));
  ASSERT_FALSE(w.Flush());
  // The 41 short rows give 4100 bytes, and the long field adds 10000 and its line end.
  EXPECT_EQ(out.size(), 4100u + 10001u);
  EXPECT_EQ(out.substr(4100), big + "\n");
}

}  // namespace
}  // namespace netflow
