/*
 * Builds the client's command line and judges the outcome. defineOptions() gives the options
 * handler one definition per option, each with a setter that writes into the Configuration when a
 * value is applied, so the record fills up piece by piece in the order the values come. A setter
 * judges its own value; rules that tie several fields together, and limits that would hurt only at
 * run time, wait for validateConfiguration(), which has to run after the last value is in. The
 * setters hold the record, and one of them the handler, by reference, so both must outlive the
 * stored definitions.
 */
#include "config/option_table.h"

#include <algorithm>
#include <cctype>

#include "config/option_binders.h"
#include "config/option_list_parsers.h"
#include "config/option_value_parsers.h"
#include "config/tokenize.h"
#include "core/exceptions.h"
#include "core/logger.h"

namespace {

// Below one 64 KiB block the write cache could never admit a write.
constexpr std::uint64_t kMinWriteBuffersMaxSize = 65536;
// Every bucket is a statistics counter, made when the histograms are built.
constexpr std::uint64_t kMaxHistogramBucketCount = 10000;

// Starts a definition with its name, argument kind and value name; the other
// columns follow through the builders.
OptionDefinition option(std::string name, ArgumentKind argument, std::string valueName) {
  // Starts with no letter, not hidden, no default and an empty setter. Each row of the table must
  // therefore install a setter, through a binder or setter(), before it is added; without one,
  // applying a value would throw std::bad_function_call instead of an error that names the option.
  OptionDefinition definition;
  definition.name(std::move(name)).argument(argument).valueName(std::move(valueName));
  // Returned by name so that the local can be moved or built in place. The builder chain yields an
  // lvalue reference, and returning that expression would copy the definition.
  return definition;
}

// Accepts a range or a single number: "4:16" sets the minimum to 4 and the maximum to 16, while
// "8" sets both to 8, which fixes the window. A minimum of 0 passes here and is refused later by
// validateWorkingLimits().
void setReadWindow(Configuration& c, const std::string& value) {
  if (value.find(':') != std::string::npos) {
    // The whole text goes to the parser once for each bound; the last argument picks the part,
    // counted from 0.
    c.readWindowMin = parseColonSeparated<std::uint32_t>(value, 2, 0);
    c.readWindowMax = parseColonSeparated<std::uint32_t>(value, 2, 1);
  } else {
    c.readWindowMin = c.readWindowMax = parseNumber<std::uint32_t>(value);
  }
  // Equal bounds are allowed, so the single-number form passes. "8:4" is refused, and applyValue()
  // adds the option's name to this message.
  if (c.readWindowMax < c.readWindowMin) {
    throw ConfigurationException("minimum read window mustn't be greater than maximum");
  }
}

// Reads "X:Y" with the factor first and the exponent second. By the formula in the option's help
// text, the default "0.75:0.631" gives 0.75 * 100 ^ 0.631, about 13.7 requests, for a stream of
// 100 MB/s.
void setReadWindowCoefficients(Configuration& c, const std::string& value) {
  c.readWindowExponent = parseColonSeparated<double>(value, 2, 1);
  c.readWindowFactor = parseColonSeparated<double>(value, 2, 0);
  // Zero is allowed for both. An exponent of 0 makes the power 1, so the formula yields the factor
  // itself whatever the bandwidth.
  if (c.readWindowExponent < 0 || c.readWindowFactor < 0) {
    throw ConfigurationException("expected 2 non-negative values");
  }
}

// Matches without regard to case by upper-casing a copy and comparing it with each severity's
// name. This works only while severityName() returns upper-case names. The untouched value is kept
// for the error message.
void setMinLogSeverity(Configuration& c, const std::string& value) {
  std::string upper = value;
  // The lambda takes unsigned char because std::toupper is undefined for negative arguments, which
  // a plain char can hold when the text has bytes above 127.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  // Walks the severities as integers, both ends included, so a severity added to the enum must lie
  // between kDebug and kCritical and leave no gaps. The field is written only on a match, so an
  // unknown name leaves it as it was.
  for (std::int32_t severity = kDebug; severity <= kCritical; ++severity) {
    if (upper == severityName(severity)) {
      c.minLogSeverity = severity;
      return;
    }
  }
  throw OptionsHandlerException("invalid log severity: " + value);
}

}  // namespace

// Registers the whole table without touching the record: defaultValue() just records text in the
// definition, and c changes only when a setter runs. The pattern counter is taken by value and
// moved into the one setter that needs it, so it cannot be used again further down. A new option
// needs a row here and, if zero or some combination of values would break the client, a check in
// validateConfiguration() as well.
void defineOptions(Configuration& c, OptionsHandler& handler,
                   PrefetchPatternCounter countPrefetchPatterns) {
  constexpr auto kNone = kNoArgument;
  constexpr auto kOptional = kOptionalArgument;
  constexpr auto kRequired = kRequiredArgument;
  // Takes a non-const reference, which a bare option(...) temporary cannot bind to. It works
  // because each row ends in a builder or binder call that returns the definition as an lvalue.
  // The temporary lives until the end of the statement, long enough for the handler to store its
  // copy.
  const auto add = [&handler](OptionDefinition& definition) { handler.addOption(definition); };

  add(bindString(option("host", kRequired, "name")
                     .description("network address of Vyr master host")
                     .shortName('H'),
                 c.host));
  // Has a hand-written setter because no binder takes a signed 32-bit field. The setter applies no
  // port range: "70000" is stored here and refused by validateConfiguration().
  add(option("port", kRequired, "number")
          .description("port number of Vyr master host")
          .shortName('P')
          .defaultValue("9421")
          .setter([&c](const std::string& v) { c.port = parseNumber<std::int32_t>(v); }));
  add(bindString(option("user", kRequired, "name")
                     .description("user name for authentication to Vyr master")
                     .shortName('U'),
                 c.user));
  add(bindString(option("password", kRequired, "secret")
                     .description("password for given user name for authentication to Vyr master")
                     .shortName('p'),
                 c.password));
  // Stores just the path; the file is not opened while options are applied. It has a field of its
  // own, so it does not overwrite a value given with --password.
  add(bindString(
      option("password-file", kRequired, "path")
          .description("password file for given user name for authentication to Vyr master"),
      c.passwordFile));
  add(bindString(option("subfolder", kRequired, "path")
                     .description("define subfolder to mount as root on Vyr master")
                     .shortName('S')
                     .defaultValue("/"),
                 c.subfolder));
  add(bindString(option("volume-name", kRequired, "name")
                     .description("the name of the mounted volume to be displayed")
                     .defaultValue("VYR"),
                 c.volumeName));
  add(bindString(
      option("local-hostname", kRequired, "hostname")
          .description("the local hostname of the machine where the client runs. If not given, "
                       "Vyr client will discover the hostname on its own."),
      c.localHostname));
  // The optional argument lets the option stand alone: applyWithoutValue() passes "1" to the
  // binder, as if the user had written --delayed-init=1.
  add(bindBool(option("delayed-init", kOptional, "yes|no")
                   .description("allow to start client even if master cannot be reached")
                   .defaultValue("no"),
               c.delayedInit));
  // A bandwidth is parsed as a plain size, so the text carries no "per second" part: "300MiB"
  // means 314572800 bytes in each second.
  add(bindSize(
      option("double-read-ahead-threshold", kOptional, "bandwidth")
          .description("the bandwidth (per second) which makes read-ahead two times bigger for a "
                       "stream")
          .defaultValue("300MiB"),
      c.doubleReadAheadThreshold));
  add(option("read-window", kRequired, "min:max|N")
          .description(
              "how many pending read requests should be maintained on each chunkserver connection")
          .defaultValue("4:16")
          .setter([&c](const std::string& v) { setReadWindow(c, v); }));
  add(option("read-window-coefficients", kRequired, "X:Y")
          .description(
              "read window for a stream is calculated as X * MB/s ^ Y where X and Y are doubles")
          .defaultValue("0.75:0.631")
          .setter([&c](const std::string& v) { setReadWindowCoefficients(c, v); }));
  // The binder accepts 0, which validateWorkingLimits() refuses once all options are in. The same
  // split holds for the other counts checked there.
  add(bindUInt32(
      option("max-streams-per-descriptor", kRequired, "number")
          .description("how many sets of connections with chunk servers are allowed for a single "
                       "descriptor")
          .defaultValue("5"),
      c.maxStreamsPerDescriptor));
  add(bindUInt32(
      option("read-requests-to-remember", kRequired, "number")
          .description("how many read requests to remember for each file to make prefetching "
                       "more accurate")
          .defaultValue("15"),
      c.readRequestsToRemember));
  add(bindBool(
      option("show-quota", kOptional, "yes|no")
          .description("show quota information of the group owning the mounted directory instead "
                       "of the available/total system size")
          .defaultValue("yes"),
      c.showQuota));
  add(bindBool(
      option("show-project-quota", kOptional, "yes|no")
          .description("show quota information of the project assigned to the queried path "
                       "instead of the available/total system size")
          .defaultValue("yes"),
      c.showProjectQuota));
  add(bindString(option("log-file", kRequired, "filename")
                     .description("path to log file; `-' for standard error")
                     .defaultValue("-"),
                 c.logFile));
  add(bindBool(option("log-microseconds", kOptional, "yes|no")
                   .description("use microsecond-precision timestamps in the log")
                   .defaultValue("no"),
               c.logMicroseconds));
  // The default comes from severityName() rather than a literal, so it stays a name that
  // setMinLogSeverity() can match even if the names change.
  add(option("min-log-severity", kRequired, "severity")
          .description("minimum log severity to be produced")
          .defaultValue(severityName(kInfo))
          .setter([&c](const std::string& v) { setMinLogSeverity(c, v); }));
  add(bindString(option("oplog-file", kRequired, "filename")
                     .description("filename to write operations log to"),
                 c.oplogFile));
  add(bindString(
      option("event-file", kRequired, "filename").description("filename to write events log to"),
      c.eventFile));
  // Durations end up as microseconds in signed 64-bit fields, so the unit in the text matters:
  // "10s" here is 10000000, while the "10ms" of cs-connect-timeout is 10000.
  add(bindDuration(
      option("master-connect-timeout", kRequired, "timeout")
          .description("maximum time to wait for responses from master when connecting")
          .defaultValue("10s"),
      c.masterConnectTimeout));
  add(bindDuration(option("request-timeout", kRequired, "timeout")
                       .description("maximum time to handle a request")
                       .shortName('t')
                       .defaultValue("30s"),
                   c.requestTimeout));
  add(bindDuration(
      option("cs-connect-timeout", kRequired, "timeout")
          .description("maximum time to connect to a chunk server before triggering SwiftRead")
          .defaultValue("10ms"),
      c.csConnectTimeout));
  add(bindDuration(
      option("cs-read-timeout", kRequired, "timeout")
          .description("maximum time to read from a chunk server before triggering SwiftRead")
          .defaultValue("30ms"),
      c.csReadTimeout));
  add(bindDuration(option("cs-hard-read-timeout", kRequired, "timeout")
                       .description("hard limit for waiting for data from a chunk server")
                       .defaultValue("2s"),
                   c.csHardReadTimeout));
  add(bindDuration(option("cs-tcp-rto", kRequired, "timeout")
                       .description("minimum TCP re-transmission timeout used by Vyr servers")
                       .defaultValue("50ms"),
                   c.csTcpRto));
  add(bindDuration(
      option("cs-write-timeout", kRequired, "timeout")
          .description("maximum time to wait for a chunk server to acknowledge storing a block "
                       "of data")
          .defaultValue("4s"),
      c.csWriteTimeout));
  add(bindDuration(
      option("cs-write-stall-threshold", kRequired, "timeout")
          .description("max time of writeback with no progress which is considered normal")
          .defaultValue("500ms"),
      c.csWriteStallThreshold));
  add(bindUInt64(
      option("max-swift-read-connections-per-second", kRequired, "number")
          .description("how many TCP connections per second can be created due to SwiftRead")
          .defaultValue("10"),
      c.maxSwiftReadConnectionsPerSecond));
  add(bindUInt64(option("max-swift-read-connections-burst", kRequired, "number")
                     .description("max burst of TCP connections created due to SwiftRead")
                     .defaultValue("500"),
                 c.maxSwiftReadConnectionsBurst));
  add(bindBool(option("case-insensitive-lookup", kOptional, "yes|no")
                   .description("ask server to ignore case when performing lookup operations")
                   .defaultValue("yes"),
               c.caseInsensitiveLookup));
  // This option, decomposed-utf8-lookup, fail-open-when-no-chunkservers and read-only share the
  // word registrationFlags, one mask each. The masks must not overlap, or "no" for one option
  // would clear a bit that belongs to another.
  add(bindFlag(
      option("precomposed-utf8-lookup", kOptional, "yes|no")
          .description("ask server to try both the path sent by the client and its precomposed "
                       "normal form")
          .defaultValue("yes"),
      c.registrationFlags, Configuration::kPrecomposedUtf8Lookup));
  add(bindFlag(
      option("decomposed-utf8-lookup", kOptional, "yes|no")
          .description("ask server to try both the path sent by the client and its decomposed "
                       "normal form")
          .defaultValue("yes"),
      c.registrationFlags, Configuration::kDecomposedUtf8Lookup));
  add(bindBool(
      option("flush-on-close", kOptional, "yes|no")
          .description("whether write buffers should be flushed synchronously when a file is "
                       "closed")
          .defaultValue("no"),
      c.flushOnClose));
  // Zero has a meaning of its own here, the system default, so validateWorkingLimits() does not
  // refuse it. Keep it that way if more sizes are checked there.
  add(bindSize(option("socket-buffer-size", kRequired, "size")
                   .description("the size of socket buffers; set 0B to use system default")
                   .defaultValue("0B"),
               c.socketBufferSize));
  // The default is 1073741824 bytes, room for 16384 blocks of 64 KiB. The lower bound of one block
  // is enforced in validateWorkingLimits(), not by the setter.
  add(bindSize(option("write-buffers-max-size", kRequired, "size")
                   .description("the maximum amount of data which can be kept in write buffers")
                   .defaultValue("1GiB"),
               c.writeBuffersMaxSize));
  add(bindSize(
      option("write-buffers-inode-size-soft-limit", kRequired, "size")
          .description("the amount of data that is usually used for a single node in the write "
                       "buffers")
          .defaultValue("4MiB"),
      c.writeBuffersInodeSizeSoftLimit));
  add(bindSize(option("recent-writes-cache-size", kRequired, "size")
                   .description("max size of recent writes cache for a single file")
                   .defaultValue("1MiB"),
               c.recentWritesCacheSize));
  add(bindUInt32(
      option("write-buffers-max-flushed-inodes", kRequired, "number")
          .description("the maximum number of inodes in flush mode to be kept in write buffers")
          .defaultValue("15"),
      c.writeBuffersMaxFlushedInodes));
  add(bindUInt32(option("writeback-threads", kRequired, "number")
                     .description("the number of threads which flush data from write buffers to "
                                  "chunkservers")
                     .defaultValue("5"),
                 c.writebackThreads));
  add(bindUInt32(option("max-conn-per-send-thread", kRequired, "number")
                     .description("max connections that a data sending thread can be given")
                     .defaultValue("10"),
                 c.maxConnPerSendThread));
  // This is a lower bound, so 0 is accepted, unlike for max-conn-per-send-thread above, which
  // validateWorkingLimits() requires to be at least 1.
  add(bindUInt32(option("min-send-threads-per-writeback-thread", kRequired, "number")
                     .description("minimum number of data sending threads for one writeback worker")
                     .defaultValue("2"),
                 c.minSendThreadsPerWritebackThread));
  add(bindUInt32(
      option("write-window", kRequired, "number")
          .description("the number of stripes which can be written to chunkservers before "
                       "receiving any response")
          .defaultValue("15"),
      c.writeWindow));
  add(bindSize(
      option("residual-memory-size", kRequired, "size")
          .description("the maximum amount of memory in unused data blocks which the client can "
                       "keep allocated")
          .defaultValue("64MiB"),
      c.residualMemorySize));
  // The field is a std::atomic<bool>, which the plain bool reference of bindBool() cannot bind to.
  add(bindAtomicBool(option("check-read-crc", kOptional, "yes|no")
                         .description("validate the CRC checksum of read data")
                         .defaultValue("yes"),
                     c.checkReadCrc));
  add(bindDuration(option("write-retry-timeout", kRequired, "timeout")
                       .description("maximum time to retry failed write operations")
                       .defaultValue("120s"),
                   c.writeRetryTimeout));
  add(bindDuration(option("file-attributes-cache-timeout", kRequired, "timeout")
                       .description("maximum time to cache file attributes")
                       .defaultValue("30s"),
                   c.fileAttributesCacheTimeout));
  add(bindDuration(option("negative-lookup-cache-timeout", kRequired, "timeout")
                       .description("maximum time to keep negative lookup cache entries")
                       .defaultValue("10s"),
                   c.negativeLookupCacheTimeout));
  add(bindDuration(option("symlink-cache-timeout", kRequired, "timeout")
                       .description("maximum time to cache symlink targets")
                       .defaultValue("10min"),
                   c.symlinkCacheTimeout));
  // hidden(true) only marks the row for the help output; the setter is installed and applied like
  // that of a visible option.
  add(bindBool(
      option("autocache-apple-double", kOptional, "yes|no")
          .description("whether Apple Double files should be added to negative cache when reading "
                       "directory")
          .defaultValue("no")
          .hidden(true),
      c.autocacheAppleDouble));
  add(bindBool(option("cache-acls", kOptional, "yes|no")
                   .description("use cache of access control lists")
                   .defaultValue("no"),
               c.cacheAcls));
  add(bindDuration(option("statfs-cache-timeout", kRequired, "timeout")
                       .description("maximum time to cache file system statistics")
                       .defaultValue("2s"),
                   c.statfsCacheTimeout));
  add(bindDuration(option("xattr-cache-timeout", kRequired, "timeout")
                       .description("maximum time to cache extended attributes")
                       .defaultValue("2s"),
                   c.xattrCacheTimeout));
  add(bindBool(
      option("directory-size-summary", kOptional, "yes|no")
          .description("show directory size as total number of GiB occupied by the subtree")
          .defaultValue("yes"),
      c.directorySizeSummary));
  add(bindUInt32(option("stripe-prefetch-threads", kRequired, "number")
                     .description("number of worker threads for stripe prefetching")
                     .defaultValue("5"),
                 c.stripePrefetchThreads));
  add(bindUInt32(option("prefetch-files", kRequired, "num")
                     .description("number of files to prefetch based on file name sequences")
                     .defaultValue("7"),
                 c.prefetchFiles));
  add(bindSize(
      option("prefetch-min-request-size", kRequired, "size")
          .description("the minimum amount of data to be prefetched in each prefetch request")
          .defaultValue("1MiB"),
      c.prefetchMinRequestSize));
  add(bindSize(
      option("prefetch-max-request-size", kRequired, "size")
          .description("the maximum amount of data which can be requested for prefetching for one "
                       "file")
          .defaultValue("100MiB"),
      c.prefetchMaxRequestSize));
  // Has no field and no default of its own. A second default for the same setting could disagree
  // with that of --prefetch-max-request-size and replace it when applied.
  add(option("prefetch-size", kRequired, "size")
          .description("an alias for --prefetch-max-request-size for backward compatibility")
          .hidden(true)
          .setter([&handler](const std::string& v) {
            // Feeds the value back through the handler, so "50MiB" is parsed and stored by the
            // other option's setter, under the same rules. The call re-enters the handler from
            // inside a setter, and the captured reference must still name the handler that holds
            // the options when it runs. The other option need not be registered before this row,
            // only before the setter runs.
            handler.parse({"--prefetch-max-request-size", v});
          }));
  add(bindSize(option("prefetch-min-s3-request-size", kRequired, "size")
                   .description("minimum size of S3 GetObject requests used for prefetching")
                   .defaultValue("2MiB"),
               c.prefetchMinS3RequestSize));
  // The counter lives inside the setter's closure. std::function needs a copyable closure, and
  // storing the definition copies it, so the counter type must be copyable too.
  add(option("prefetch-patterns", kRequired, "/pattern_1/.../pattern_k/")
          .description(
              "patterns for which filename-based prefetching is allowed; implies --sort-readdir "
              "if not empty")
          .defaultValue("//")
          .setter([&c, count = std::move(countPrefetchPatterns)](const std::string& v) {
            std::size_t patterns;
            try {
              // Counting comes before any write to the record and doubles as validation: when the
              // counter throws, both prefetchPatterns and sortReaddir keep their values.
              patterns = count(v);
            } catch (const Exception& e) {
              // The counter's exception is chained as the cause, so its reason for refusing the
              // patterns stays with the error.
              throw OptionsHandlerException("invalid prefetch patterns", e);
            }
            c.prefetchPatterns = v;
            // Sorting is switched on here but not off: a list with no patterns leaves sortReaddir
            // alone, so an earlier --sort-readdir=yes survives. The order of values counts,
            // because --sort-readdir=no applied after a non-empty list turns sorting off again.
            if (patterns > 0) {
              c.sortReaddir = true;
            }
          }));
  add(bindBool(option("prefetch-eagerly", kOptional, "yes|no")
                   .description("eagerly prefetch data for next files in sequences")
                   .defaultValue("no"),
               c.prefetchEagerly));
  add(bindBool(option("sort-readdir", kOptional, "yes|no")
                   .description("sort results of readdir requests alphabetically")
                   .defaultValue("no"),
               c.sortReaddir));
  // Changes only the mode and ignores the value. --version writes the same field, so whichever of
  // the two is applied last decides. Either one makes validateConfiguration() return at once,
  // which lets the user ask for help without naming a host.
  add(option("help", kNone, "")
          .description("print this help message and stop")
          .shortName('h')
          .setter([&c](const std::string&) { c.mode = Configuration::kHelp; }));
  // Leaves the mode alone, so without --help the client still runs and the configuration is
  // checked in full. The option takes no value, and the binder parses the "1" that
  // applyWithoutValue() supplies.
  add(bindBool(option("hidden-options", kNone, "")
                   .description("with -h or --help, also prints hidden options")
                   .hidden(true),
               c.hiddenOptions));
  add(option("version", kNone, "")
          .description("print the version information")
          .shortName('v')
          .setter([&c](const std::string&) { c.mode = Configuration::kVersion; }));
  // Turning TLS on also requires tls-ca-file or tls-ca-dir. Options can come in any order, so the
  // setter cannot test for them and validateConfiguration() does.
  add(bindBool(option("tls", kOptional, "yes|no")
                   .description("send the authentication information over TLS")
                   .defaultValue("no"),
               c.tls));
  add(bindString(option("tls-ca-file", kRequired, "filename")
                     .description("file of trusted CAs to use during TLS authentication"),
                 c.tlsCaFile));
  add(bindString(option("tls-ca-dir", kRequired, "dirname")
                     .description("directory of trusted CAs to use during TLS authentication"),
                 c.tlsCaDir));
  // The empty lambda is needed: it makes the value vanish quietly, where a row with no setter
  // would throw when the option is applied.
  add(option("limitGroup", kRequired, "group")
          .description("This option is ignored; preserved for compatibility only")
          .setter([](const std::string&) {}));
  add(bindBool(
      option("master-proxy", kOptional, "yes|no")
          .description("enable the master proxy to communicate with vyr-tools; only works properly "
                       "if use_ino is passed as a FUSE option")
          .defaultValue("no"),
      c.masterProxy));
  add(bindDuration(option("closed-files-interval", kRequired, "timeout")
                       .description("interval between reporting closed files to master server")
                       .defaultValue("10s"),
                   c.closedFilesInterval));
  add(bindDuration(option("locks-held-interval", kRequired, "timeout")
                       .description("interval between reporting locked files to master server")
                       .defaultValue("10s"),
                   c.locksHeldInterval));
  add(bindBool(option("keep-retrying-auth", kOptional, "yes|no")
                   .description("while reconnecting, keep retrying to authenticate indefinitely")
                   .defaultValue("no"),
               c.keepRetryingAuth));
  // Needed only together with --kerberos. The pair is checked in validateConfiguration(), since
  // either option may come first.
  add(bindString(option("master-netbios-name", kRequired, "hostname")
                     .description("NetBIOS name of the master server; required for Kerberos/AD "
                                  "authentication"),
                 c.masterNetbiosName));
  add(bindBool(option("kerberos", kOptional, "yes|no")
                   .description("authenticate using Kerberos/AD")
                   .defaultValue("no"),
               c.kerberos));
  add(bindBool(option("metawatch", kOptional, "yes|no")
                   .description("enable notifications about external metadata changes")
                   .defaultValue("yes"),
               c.metawatch));
  // The default stands for the mask 0x01 | 0x02 = 0x03. Each value replaces the whole mask instead
  // of adding to it, and choosing events does not change the metawatch switch above.
  add(option("metawatch-events", kRequired, "event1,event2,...")
          .description("events to request notifications for; comma- or colon-separated list")
          .defaultValue("create,delete")
          .setter([&c](const std::string& v) { c.metawatchEvents = parseMetawatchEvents(v); }));
  add(bindDuration(
      option("max-chunk-lock-time", kRequired, "timeout")
          .description("the maximum time a chunk lock can be held; also the maximum time the "
                       "master can be not notified about file size changes")
          .defaultValue("2s"),
      c.maxChunkLockTime));
  add(bindDuration(option("file-lock-timeout", kRequired, "timeout")
                       .description("maximum time a process will block waiting for a file lock")
                       .defaultValue("8min"),
                   c.fileLockTimeout));
  // The argument is required here, so formatUsage() prints "=yes|no" without the brackets of an
  // optional value. The same goes for the next option.
  add(bindBool(option("enable-distributed-file-range-locks", kRequired, "yes|no")
                   .description("enables distributed file range locking")
                   .defaultValue("yes"),
               c.enableDistributedFileRangeLocks));
  add(bindBool(
      option("synchronize-files-with-locked-range", kRequired, "yes|no")
          .description("enables automatic synchronization on locking and unlocking a file range")
          .defaultValue("yes"),
      c.synchronizeFilesWithLockedRange));
  add(bindBool(option("obey-mandatory-range-locks", kOptional, "yes|no")
                   .description("enables obeying mandatory byte range locks")
                   .defaultValue("yes"),
               c.obeyMandatoryRangeLocks));
  // The cast to 16 bits loses nothing, because parseOctalMode() returns at most 4095. "0660" is
  // stored as 432, which is octal 660.
  add(option("minimal-file-permissions", kRequired, "octal-mode")
          .description("make newly created files have at least the given permissions")
          .defaultValue("0660")
          .setter([&c](const std::string& v) {
            c.minimalFilePermissions = static_cast<std::uint16_t>(parseOctalMode(v));
          }));
  add(option("minimal-directory-permissions", kRequired, "octal-mode")
          .description("make newly created directories have at least the given permissions")
          .defaultValue("0770")
          .setter([&c](const std::string& v) {
            c.minimalDirectoryPermissions = static_cast<std::uint16_t>(parseOctalMode(v));
          }));
  // Each value replaces the whole set, so a second --block-files drops the paths of the first. The
  // new set is complete before it is assigned, so a refused list leaves the old one in place.
  // "tmp/:/a" gives "/a" and "/tmp".
  add(option("block-files", kOptional, "path1:...:pathN")
          .description("colon-separated list of paths for which any access is blocked")
          .setter([&c](const std::string& v) { c.blockFiles = parseBlockFiles(v); }));
  add(bindFlag(
      option("fail-open-when-no-chunkservers", kOptional, "yes|no")
          .description("ask the metadata server to fail mknod and opening for writing when not "
                       "enough chunkservers are available")
          .defaultValue("yes"),
      c.registrationFlags, Configuration::kFailOpenWhenNoChunkservers));
  add(bindFlag(option("read-only", kOptional, "yes|no")
                   .description("mount the filesystem read-only")
                   .defaultValue("no"),
               c.registrationFlags, Configuration::kReadOnly));
  // Stored in microseconds, so the default is 100000. The field is signed, and its lower bound is
  // tested separately from the unsigned counts in validateWorkingLimits().
  add(bindDuration(option("histogram-bucket-size", kRequired, "duration")
                       .description("size of buckets in histograms in stats")
                       .defaultValue("100ms"),
                   c.histogramBucketSize));
  add(bindUInt64(option("histogram-bucket-count", kRequired, "count")
                     .description("number of buckets in histograms in stats")
                     .defaultValue("10"),
                 c.histogramBucketCount));
  add(bindDuration(
      option("object-storage-credentials-prefetch-period", kRequired, "duration")
          .description("prefetch fresh object storage credentials if the current ones will "
                       "expire sooner than the provided value")
          .defaultValue("60s"),
      c.objectStorageCredentialsPrefetchPeriod));
  add(bindBool(
      option("object-storage-debug", kOptional, "yes|no")
          .description("put more logs from accessing object storage data into the client log")
          .defaultValue("no")
          .hidden(true),
      c.objectStorageDebug));
}

namespace {

// The settings that the client divides by, loops on or waits for: a value that
// passes the option's parser but would crash or hang the client later.
void validateWorkingLimits(const Configuration& c) {
  // Takes the option's name because these errors do not pass through applyValue(), which would
  // have added it. The 32-bit counts widen to 64 bits without loss. Do not use it for signed
  // fields: a negative value would turn into a huge unsigned one and pass.
  const auto atLeastOne = [](const char* option, std::uint64_t value) {
    if (value == 0) {
      throw Exception(std::string("invalid ") + option + " value: 0 (must be at least 1)");
    }
  };
  // Testing the minimum is enough: setReadWindow() refuses a maximum below it, so a minimum of 1
  // or more puts the maximum there too. Both bounds are printed because the user may have given
  // one number; "0" is reported as "0:0".
  if (c.readWindowMin == 0) {
    throw Exception("invalid read-window value: " + std::to_string(c.readWindowMin) + ":" +
                    std::to_string(c.readWindowMax) + " (the minimum must be at least 1)");
  }
  atLeastOne("max-streams-per-descriptor", c.maxStreamsPerDescriptor);
  // Exactly 64KiB passes, and 65535 bytes is refused. The message gives the stored count in bytes,
  // whatever unit the user wrote.
  if (c.writeBuffersMaxSize < kMinWriteBuffersMaxSize) {
    throw Exception("invalid write-buffers-max-size value: " +
                    std::to_string(c.writeBuffersMaxSize) + "B (must be at least 64KiB)");
  }
  atLeastOne("write-buffers-max-flushed-inodes", c.writeBuffersMaxFlushedInodes);
  atLeastOne("writeback-threads", c.writebackThreads);
  atLeastOne("max-conn-per-send-thread", c.maxConnPerSendThread);
  atLeastOne("write-window", c.writeWindow);
  atLeastOne("stripe-prefetch-threads", c.stripePrefetchThreads);
  // Compares with <= because the field is signed; atLeastOne() would let a negative duration
  // through.
  if (c.histogramBucketSize <= 0) {
    throw Exception("invalid histogram-bucket-size value: " +
                    std::to_string(c.histogramBucketSize) + "us (must be at least 1us)");
  }
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 do not. The upper bound keeps one option
  // from creating a vast number of counters.
  if (c.histogramBucketCount == 0 || c.histogramBucketCount > kMaxHistogramBucketCount) {
    throw Exception(
        "invalid histogram-bucket-count value: " + std::to_string(c.histogramBucketCount) +
        " (must be between 1 and " + std::to_string(kMaxHistogramBucketCount) + ")");
  }
}

}  // namespace

// Checks the finished record without changing it and throws at the first broken rule, so a user
// with two mistakes sees them one at a time. No option wrapper adds context here, so each message
// has to name the setting itself.
void validateConfiguration(const Configuration& c) {
  // Help and version output need no master, so an incomplete configuration must not stop them.
  if (c.mode != Configuration::kRun) {
    return;
  }
  if (c.host.empty()) {
    throw Exception("host not set");
  }
  // The field is wider than a port number, so values above 65535 arrive here intact instead of
  // wrapping round to some valid port.
  if (c.port < 1 || c.port > 65535) {
    throw Exception("invalid port value: " + std::to_string(c.port));
  }
  if (c.kerberos && c.masterNetbiosName.empty()) {
    throw Exception("Kerberos authentication requires the master server NetBIOS name");
  }
  // Without a trust store the TLS client could only fail at the first
  // registration, naming no file.
  if (c.tls && c.tlsCaFile.empty() && c.tlsCaDir.empty()) {
    // Either option alone is enough. The test looks only at whether the paths are empty; it does
    // not open them.
    throw Exception("TLS authentication requires trusted CAs: --tls-ca-file or --tls-ca-dir");
  }
  // Runs last, so a missing host or an incomplete login setup is reported before any tuning value.
  validateWorkingLimits(c);
}
