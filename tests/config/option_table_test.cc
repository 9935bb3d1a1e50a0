/*
 * Feeds command-line words to the option table and checks the Configuration record that comes out.
 * Setters registered by `defineOptions` write into that record, and `snapshot` turns it into text,
 * so a whole record can be compared with a golden file or line by line with a default one.
 * Refusals are tested at two stages: a setter may reject a single value during `parse`, while
 * `validateConfiguration` afterwards judges the finished record. The last test covers the
 * process-wide slot, which is shared state and therefore emptied before and after use.
 */
#include "config/option_table.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "config/golden_file.h"
#include "core/exceptions.h"
#include "datacache/path_sequence_predictor.h"

namespace {

using Words = std::vector<std::string>;

// Handed to `defineOptions` as a callback, through which the option table learns how many patterns
// a list holds. The count matters beyond the pattern field itself: setting `/frame*.dpx/` also
// switches `sortReaddir` on, while `///` leaves it alone.
std::size_t countPatterns(const std::string& list) {
  return PathSequencePredictor(list).patterns().size();
}

// Every field of the record, one "name = value" line each, in field order.
std::string snapshot(const Configuration& c) {
  std::ostringstream out;
  // Streams the value unchanged, so booleans appear as 0 or 1, which is how the expected lines
  // below write them.
  const auto line = [&out](const char* name, const auto& value) {
    out << name << " = " << value << "\n";
  };
  // The quotes keep an empty string visible and show leading or trailing blanks in a golden file.
  const auto text = [](const std::string& s) { return "\"" + s + "\""; };
  // Uses a stream of its own because `std::hex` is sticky: set on `out`, it would turn the
  // integers of later lines into hex as well.
  const auto hex = [](std::uint64_t v) {
    std::ostringstream h;
    h << "0x" << std::hex << v;
    return h.str();
  };
  // The leading 0 is written by hand, so mode 0640 reads `0640` as in C, and a mode of zero reads
  // `00`.
  const auto octal = [](std::uint64_t v) {
    std::ostringstream o;
    o << "0" << std::oct << v;
    return o.str();
  };
// The printed name is the member's own name, so renaming a member changes its snapshot line and
// with it the golden file and the expected lines in CommandLinesSetFields.
#define FIELD(name) line(#name, c.name)
#define TEXT(name) line(#name, text(c.name))
  FIELD(mode);
  TEXT(host);
  FIELD(port);
  TEXT(user);
  TEXT(password);
  TEXT(passwordFile);
  TEXT(subfolder);
  TEXT(mountPoint);
  TEXT(volumeName);
  // Hex keeps the separate bits readable: 0x1e is bits 1 to 4.
  line("registrationFlags", hex(c.registrationFlags.load()));
  TEXT(localHostname);
  TEXT(logFile);
  FIELD(logMicroseconds);
  TEXT(oplogFile);
  TEXT(eventFile);
  FIELD(delayedInit);
  FIELD(doubleReadAheadThreshold);
  FIELD(readWindowExponent);
  FIELD(readWindowFactor);
  FIELD(readWindowMin);
  FIELD(readWindowMax);
  FIELD(maxStreamsPerDescriptor);
  FIELD(readRequestsToRemember);
  FIELD(minLogSeverity);
  FIELD(showQuota);
  FIELD(showProjectQuota);
  FIELD(masterConnectTimeout);
  FIELD(requestTimeout);
  FIELD(csConnectTimeout);
  FIELD(csReadTimeout);
  FIELD(csHardReadTimeout);
  FIELD(csTcpRto);
  FIELD(csWriteTimeout);
  FIELD(csWriteStallThreshold);
  FIELD(maxSwiftReadConnectionsPerSecond);
  FIELD(maxSwiftReadConnectionsBurst);
  FIELD(decomposePaths);
  FIELD(lookupMode);
  FIELD(caseInsensitiveLookup);
  FIELD(flushOnClose);
  FIELD(requireAcls);
  FIELD(socketBufferSize);
  FIELD(writeBuffersMaxSize);
  FIELD(writeBuffersInodeSizeSoftLimit);
  FIELD(recentWritesCacheSize);
  FIELD(residualMemorySize);
  FIELD(writeBuffersMaxFlushedInodes);
  FIELD(writebackThreads);
  FIELD(maxConnPerSendThread);
  FIELD(minSendThreadsPerWritebackThread);
  FIELD(writeWindow);
  FIELD(writeRetryTimeout);
  FIELD(fileAttributesCacheTimeout);
  FIELD(negativeLookupCacheTimeout);
  FIELD(symlinkCacheTimeout);
  FIELD(autocacheAppleDouble);
  FIELD(cacheAcls);
  FIELD(statfsCacheTimeout);
  FIELD(xattrCacheTimeout);
  FIELD(changeNotificationPathOnly);
  FIELD(directorySizeSummary);
  line("checkReadCrc", c.checkReadCrc.load());
  FIELD(stripePrefetchThreads);
  FIELD(prefetchFiles);
  FIELD(prefetchMinRequestSize);
  FIELD(prefetchMinS3RequestSize);
  FIELD(prefetchMaxRequestSize);
  TEXT(prefetchPatterns);
  FIELD(prefetchEagerly);
  FIELD(sortReaddir);
  FIELD(tls);
  TEXT(tlsCaFile);
  TEXT(tlsCaDir);
  FIELD(masterProxy);
  // The bare word cannot be mistaken for a value, since a path that is set is printed in quotes,
  // even an empty one.
  line("masterProxySocketPath",
       c.masterProxySocketPath ? text(*c.masterProxySocketPath) : std::string("absent"));
  line("masterProxySocketMode", octal(c.masterProxySocketMode));
  FIELD(closedFilesInterval);
  FIELD(locksHeldInterval);
  FIELD(keepRetryingAuth);
  TEXT(masterNetbiosName);
  FIELD(kerberos);
  FIELD(metawatch);
  line("metawatchEvents", hex(c.metawatchEvents));
  FIELD(notificationDelay);
  FIELD(maxChunkLockTime);
  FIELD(fileLockTimeout);
  FIELD(sharingRestrictions);
  FIELD(enableDistributedFileRangeLocks);
  FIELD(synchronizeFilesWithLockedRange);
  FIELD(obeyMandatoryRangeLocks);
  line("minimalFilePermissions", octal(c.minimalFilePermissions));
  line("minimalDirectoryPermissions", octal(c.minimalDirectoryPermissions));
  std::string paths;
  // Paths appear in the container's own iteration order, so the expected text `{/a /b}` for the
  // input `b/:a` also pins that order.
  for (const auto& path : c.blockFiles) paths += (paths.empty() ? "" : " ") + path;
  line("blockFiles", "{" + paths + "}");
  FIELD(histogramBucketSize);
  FIELD(histogramBucketCount);
  FIELD(objectStorageCredentialsPrefetchPeriod);
  FIELD(objectStorageDebug);
  FIELD(hiddenOptions);
#undef FIELD
#undef TEXT
  return out.str();
}

// A record with the base options defined, as the provider builds it.
struct Parsed {
  // The setters kept by `handler` write into `configuration`, so the two belong in one object.
  // Members are destroyed in reverse order, which means the record outlives the setters that refer
  // to it.
  Parsed() { defineOptions(configuration, handler, countPatterns); }

  Configuration configuration;
  OptionsHandler handler;
};

// The error text of parsing `words`, or "" when they parse.
std::string parseError(const Words& words) {
  // Built outside the try block: a default refused while the options are being defined escapes and
  // fails the test, instead of passing for an error in `words`.
  Parsed parsed;
  try {
    parsed.handler.parse(words);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// The lines of the snapshot that `words` change against the defaults.
Words changedFields(const Words& words) {
  // Two separate records, because defaults are applied when options are added and parsing then
  // overwrites them in place.
  Parsed defaults, parsed;
  parsed.handler.parse(words);
  const auto before = golden::lines(snapshot(defaults.configuration));
  const auto after = golden::lines(snapshot(parsed.configuration));
  Words changed;
  // Pairing lines by index works because `snapshot` writes the same fields in the same order for
  // both records. A value containing a newline would shift the lines after it, so cases must not
  // use one. An option set to its default value leaves no trace here.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (before[i] != after[i]) changed.push_back(after[i]);
  }
  return changed;
}

// The mount point is a positional word, so it comes back from `parse` rather than landing in the
// record, and the record must still hold nothing but defaults.
TEST(OptionTable, DefaultsAfterOnlyAMountPoint) {
  Parsed parsed;
  EXPECT_EQ(parsed.handler.parse({"/mnt/vyr"}), Words{"/mnt/vyr"});
  golden::expectMatches("default_configuration.txt", snapshot(parsed.configuration));
}

TEST(OptionTable, HelpListsVisibleOptionsAndHiddenOnesOnRequest) {
  Parsed parsed;
  const std::string visible = parsed.handler.printHelp(false);
  const std::string all = parsed.handler.printHelp(true);
  golden::expectMatches("options_help.txt", visible);
  golden::expectMatches("options_help_hidden.txt", all);
  // The help text opens with a newline, so its first line is empty and accounts for the 1; after
  // it comes one line per option. The hidden options make up the difference, 93 - 89 = 4, and they
  // are the four looked up below. Adding an option means updating these counts and the golden
  // files.
  EXPECT_EQ(golden::lines(visible).size(), 1 + 89u);
  EXPECT_EQ(golden::lines(all).size(), 1 + 93u);
  for (const char* hidden : {"--autocache-apple-double", "--prefetch-size=", "--hidden-options",
                             "--object-storage-debug"}) {
    EXPECT_EQ(visible.find(hidden), std::string::npos) << hidden;
    EXPECT_NE(all.find(hidden), std::string::npos) << hidden;
  }
}

// Words are applied from left to right and the last writer of a field wins. `--prefetch-size` and
// `--prefetch-max-request-size` share one field, so 50MiB, 1MiB, 2MiB in that order ends at 2 *
// 1048576 = 2097152. The same holds for `sortReaddir`, which a pattern list switches on and a
// later `--sort-readdir=no` switches off again.
TEST(OptionTable, CommandLinesSetFields) {
  // `changed` holds complete snapshot lines in field order, not in the order of the words:
  // `--kerberos --tls` expects the `tls` line first.
  struct Case {
    Words words;
    Words changed;
  };
  // A single read window of 8 sets both bounds, while `4::32` changes just the maximum, because
  // the empty part is skipped and 4 is already the default minimum. Coefficients come as factor,
  // then exponent; `-0` passes as non-negative and keeps its sign in the output. Durations are
  // stored in microseconds, so 5ms becomes 5000 and 1s becomes 1000000. A repeated `--block-files`
  // replaces the earlier list, and each path gains a leading slash and loses a trailing one.
  const Case cases[] = {
      {{"-H", "master", "-P9422", "--user=u", "-p", "pw"},
       {"host = \"master\"", "port = 9422", "user = \"u\"", "password = \"pw\""}},
      {{"--read-window", "8"}, {"readWindowMin = 8", "readWindowMax = 8"}},
      {{"--read-window=4::32"}, {"readWindowMax = 32"}},
      {{"--read-window-coefficients=0:0"}, {"readWindowExponent = 0", "readWindowFactor = 0"}},
      {{"--read-window-coefficients=-0:1"}, {"readWindowExponent = 1", "readWindowFactor = -0"}},
      {{"--min-log-severity=warning"}, {"minLogSeverity = 2"}},
      {{"--min-log-severity", "Critical"}, {"minLogSeverity = 4"}},
      {{"--min-log-severity=debug"}, {"minLogSeverity = 0"}},
      {{"--prefetch-size=50MiB"}, {"prefetchMaxRequestSize = 52428800"}},
      {{"--prefetch-size=50MiB", "--prefetch-max-request-size=1MiB"},
       {"prefetchMaxRequestSize = 1048576"}},
      {{"--prefetch-size=50MiB", "--prefetch-max-request-size=1MiB", "--prefetch-size=2MiB"},
       {"prefetchMaxRequestSize = 2097152"}},
      {{"--sort-readdir=no", "--prefetch-patterns=/frame*.dpx/"},
       {"prefetchPatterns = \"/frame*.dpx/\"", "sortReaddir = 1"}},
      {{"--prefetch-patterns=/frame*.dpx/", "--sort-readdir=no"},
       {"prefetchPatterns = \"/frame*.dpx/\""}},
      {{"--prefetch-patterns=///"}, {"prefetchPatterns = \"///\""}},
      {{"-h", "-v"}, {"mode = 2"}},
      {{"--version", "--help"}, {"mode = 1"}},
      {{"--hidden-options"}, {"hiddenOptions = 1"}},
      {{"--block-files=/a:/b", "--block-files=/c"}, {"blockFiles = {/c}"}},
      {{"--block-files=b/:a"}, {"blockFiles = {/a /b}"}},
      // Without a value the option receives "1", like every option.
      {{"--block-files"}, {"blockFiles = {/1}"}},
      {{"--limitGroup", "staff"}, {}},
      {{"--read-only"}, {"registrationFlags = 0x1e"}},
      {{"--precomposed-utf8-lookup=no"}, {"registrationFlags = 0xc"}},
      {{"--fail-open-when-no-chunkservers=0", "--decomposed-utf8-lookup=false"},
       {"registrationFlags = 0x2"}},
      {{"--check-read-crc=no"}, {"checkReadCrc = 0"}},
      {{"--metawatch-events=move"}, {"metawatchEvents = 0x30"}},
      {{"--metawatch-events=create:metafile"}, {"metawatchEvents = 0x41"}},
      {{"--minimal-file-permissions=0640", "--minimal-directory-permissions=00755"},
       {"minimalFilePermissions = 0640", "minimalDirectoryPermissions = 0755"}},
      // An optional yes/no takes a following word that is not an option...
      {{"--kerberos", "--tls"}, {"tls = 1", "kerberos = 1"}},
      {{"--tls"}, {"tls = 1"}},
      // ...and a required one takes the next word whatever it is.
      {{"--enable-distributed-file-range-locks", "no", "-t", "1s"},
       {"requestTimeout = 1000000", "enableDistributedFileRangeLocks = 0"}},
      {{"--histogram-bucket-size=5ms", "--histogram-bucket-count=3"},
       {"histogramBucketSize = 5000", "histogramBucketCount = 3"}},
  };
  // The flag cases fit together around a default of 0xe: `--read-only` adds 0x10 to give 0x1e,
  // refusing precomposed lookup clears 0x2 to give 0xc, and clearing the other two bits, 0x4 and
  // 0x8, leaves 0x2. If the default changes, these expectations all change with it.
  for (const auto& c : cases) {
    EXPECT_EQ(changedFields(c.words), c.changed) << ::testing::PrintToString(c.words);
  }
}

TEST(OptionTable, RefusedValues) {
  // Rebuilds the message given when a setter refuses a value. `cause` may itself be such a
  // message: `--prefetch-size=50` is passed on to `--prefetch-max-request-size`, so its error is
  // wrapped twice.
  const auto wrapped = [](const std::string& value, const std::string& option,
                          const std::string& valueName, const std::string& cause) {
    return "'" + value + "' is not a correct value for the --" + option + " option which expects " +
           valueName + "\n  caused by: " + cause;
  };
  const std::string twoValues = "expected exactly 2 values separated by colons";
  const std::string yesNo = "wrong boolean value, expected 0/1, true/false, or yes/no";
  const std::pair<Words, std::string> cases[] = {
      {{"--port=abc"}, wrapped("abc", "port", "number", "not a number")},
      {{"-Pabc"}, wrapped("abc", "port", "number", "not a number")},
      {{"--port=99999999999"},
       wrapped("99999999999", "port", "number",
               "out of range -- should be between-2147483648 and 2147483647")},
      {{"--read-window=16:4"},
       wrapped("16:4", "read-window", "min:max|N",
               "minimum read window mustn't be greater than maximum")},
      {{"--read-window=4:16:32"}, wrapped("4:16:32", "read-window", "min:max|N", twoValues)},
      {{"--read-window=:8"}, wrapped(":8", "read-window", "min:max|N", twoValues)},
      {{"--read-window-coefficients=1:-0.5"},
       wrapped("1:-0.5", "read-window-coefficients", "X:Y", "expected 2 non-negative values")},
      {{"--read-window-coefficients=1"},
       wrapped("1", "read-window-coefficients", "X:Y", twoValues)},
      {{"--min-log-severity=loud"},
       wrapped("loud", "min-log-severity", "severity", "invalid log severity: loud")},
      {{"--prefetch-size=50"},
       wrapped("50", "prefetch-size", "size",
               wrapped("50", "prefetch-max-request-size", "size",
                       "no unit provided for data amount expression"))},
      {{"--prefetch-patterns=frame*"},
       wrapped("frame*", "prefetch-patterns", "/pattern_1/.../pattern_k/",
               "invalid prefetch patterns\n  caused by: invalid pattern definition for sequence "
               "prediction: 'frame*' (must start and end with a slash)")},
      {{"--help=1"}, "--help does not allow an extra argument: 1"},
      {{"--version="}, "--version does not allow an extra argument: "},
      {{"--double-read-ahead-threshold"},
       wrapped("1", "double-read-ahead-threshold", "bandwidth",
               "no unit provided for data amount expression")},
      {{"--delayed-init", "/mnt/vyr"}, wrapped("/mnt/vyr", "delayed-init", "yes|no", yesNo)},
      {{"--enable-distributed-file-range-locks", "--tls"},
       wrapped("--tls", "enable-distributed-file-range-locks", "yes|no", yesNo)},
      {{"--synchronize-files-with-locked-range"},
       "--synchronize-files-with-locked-range requires an argument"},
      {{"--limitGroup"}, "--limitGroup requires an argument"},
      {{"--metawatch-events=Create"},
       wrapped("Create", "metawatch-events", "event1,event2,...",
               "invalid event: 'Create'. Possible events are: create, delete, move, perm, length, "
               "metafile")},
      {{"--block-files=/x://"},
       wrapped("/x://", "block-files", "path1:...:pathN", "cannot block the root directory")},
      {{"--minimal-file-permissions=10660"},
       wrapped("10660", "minimal-file-permissions", "octal-mode", "invalid mode specification")},
      {{"--histogram-bucket-size=-1ms"},
       wrapped("-1ms", "histogram-bucket-size", "duration",
               "time interval expression does not have a positive number")},
  };
  // The full text is compared, so a value that is accepted by mistake shows up as an empty string
  // against the expected message.
  for (const auto& [words, error] : cases) {
    EXPECT_EQ(parseError(words), error) << ::testing::PrintToString(words);
  }
}

TEST(OptionTable, Validation) {
  // Returns the validation message, or an empty string when the record passes. Parsing happens
  // outside the try block, so a word the parser refuses fails the test instead of being taken for
  // a validation error.
  const auto validationError = [](Words words) {
    Parsed parsed;
    parsed.handler.parse(words);
    try {
      validateConfiguration(parsed.configuration);
    } catch (const Exception& e) {
      EXPECT_EQ(e.status(), VyrStatus::kIoError);
      return std::string(e.what());
    }
    return std::string();
  };
  // The missing host is reported ahead of the other problems, so a case that aims at a later check
  // needs one first. `words` is a copy, which makes the insertion harmless to the caller.
  const auto withHost = [](Words words) {
    words.insert(words.begin(), "--host=master");
    return words;
  };
  const std::string kerberos = "Kerberos authentication requires the master server NetBIOS name";
  const std::string tls = "TLS authentication requires trusted CAs: --tls-ca-file or --tls-ca-dir";
  // Just the first problem is reported, so cases with two of them fix the order of checks: host
  // before port, port before Kerberos, Kerberos before the write window. Help and version modes
  // skip validation, even with port 0. Limits are tested from both sides where they matter, as
  // with 65535B against 64KiB = 65536 bytes. Messages show the stored value and not the typed one:
  // `--read-window=0` reads `0:0` and `0ms` reads `0us`.
  const std::pair<Words, std::string> cases[] = {
      {{}, "host not set"},
      {{"--port=0"}, "host not set"},
      {{"--write-window=0"}, "host not set"},
      {{"--help"}, ""},
      {{"--version", "--port=0"}, ""},
      {withHost({}), ""},
      {withHost({"--port=1"}), ""},
      {withHost({"--port=65535"}), ""},
      {withHost({"--port=0"}), "invalid port value: 0"},
      {withHost({"--port=65536"}), "invalid port value: 65536"},
      {withHost({"--port=-1"}), "invalid port value: -1"},
      {withHost({"--port=0", "--kerberos"}), "invalid port value: 0"},
      {withHost({"--kerberos"}), kerberos},
      {withHost({"--kerberos", "--write-window=0"}), kerberos},
      {withHost({"--kerberos=no"}), ""},
      {withHost({"--kerberos", "--master-netbios-name=MASTER"}), ""},
      {withHost({"--tls"}), tls},
      {withHost({"--tls", "--tls-ca-file="}), tls},
      {withHost({"--tls", "--tls-ca-file=ca.pem"}), ""},
      {withHost({"--tls", "--tls-ca-dir=/etc/ssl/certs"}), ""},
      {withHost({"--tls=no"}), ""},
      // Values that the client would divide by, loop on or wait for forever.
      {withHost({"--read-window=0"}),
       "invalid read-window value: 0:0 (the minimum must be at least 1)"},
      {withHost({"--read-window=0:4"}),
       "invalid read-window value: 0:4 (the minimum must be at least 1)"},
      {withHost({"--read-window=1"}), ""},
      {withHost({"--max-streams-per-descriptor=0"}),
       "invalid max-streams-per-descriptor value: 0 (must be at least 1)"},
      {withHost({"--write-buffers-max-size=65535B"}),
       "invalid write-buffers-max-size value: 65535B (must be at least 64KiB)"},
      {withHost({"--write-buffers-max-size=64KiB"}), ""},
      {withHost({"--write-buffers-max-flushed-inodes=0"}),
       "invalid write-buffers-max-flushed-inodes value: 0 (must be at least 1)"},
      {withHost({"--writeback-threads=0"}),
       "invalid writeback-threads value: 0 (must be at least 1)"},
      {withHost({"--max-conn-per-send-thread=0"}),
       "invalid max-conn-per-send-thread value: 0 (must be at least 1)"},
      {withHost({"--max-conn-per-send-thread=1"}), ""},
      {withHost({"--write-window=0"}), "invalid write-window value: 0 (must be at least 1)"},
      {withHost({"--stripe-prefetch-threads=0"}),
       "invalid stripe-prefetch-threads value: 0 (must be at least 1)"},
      {withHost({"--histogram-bucket-size=0ms"}),
       "invalid histogram-bucket-size value: 0us (must be at least 1us)"},
      {withHost({"--histogram-bucket-size=1us"}), ""},
      {withHost({"--histogram-bucket-count=0"}),
       "invalid histogram-bucket-count value: 0 (must be between 1 and 10000)"},
      {withHost({"--histogram-bucket-count=10001"}),
       "invalid histogram-bucket-count value: 10001 (must be between 1 and 10000)"},
      {withHost({"--histogram-bucket-count=1"}), ""},
      {withHost({"--histogram-bucket-count=10000"}), ""},
      // Zeros that merely switch something off stay allowed.
      {withHost({"--recent-writes-cache-size=0B", "--prefetch-files=0", "--socket-buffer-size=0B",
                 "--min-send-threads-per-writeback-thread=0", "--read-requests-to-remember=0"}),
       ""},
  };
  for (const auto& [words, error] : cases) {
    EXPECT_EQ(validationError(words), error) << ::testing::PrintToString(words);
  }
}

TEST(Configuration, ProcessSlotOwnsTheStoredRecord) {
  // Empties the slot first, so the result does not depend on a record stored earlier in the same
  // process.
  setProcessConfiguration(nullptr);
  // The death check runs in a child process, so the abort it expects does not end this test.
  EXPECT_DEATH(processConfiguration(), "assertion failed");
  auto record = std::make_unique<Configuration>();
  // The address must be taken before the move, which leaves `record` null. Comparing it afterwards
  // proves that the slot keeps this very object and not a copy.
  Configuration* stored = record.get();
  setProcessConfiguration(std::move(record));
  EXPECT_EQ(&processConfiguration(), stored);
  // Destroys the record and leaves the slot empty for whatever test runs next.
  setProcessConfiguration(nullptr);
}

}  // namespace
