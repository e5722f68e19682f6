// The pusher against a receiver of the tests' own: the request on the wire,
// retries, refusals, 429, the queue's bound, the spool across a restart,
// stale markers at a stop, credentials and TLS, its figures and log lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "KwStatsJson.h"
#include "KwStatsPrometheus.h"
#include "KwStatsPusher.h"
#include "LogCapture.h"
#include "PushTestFolder.h"
#include "TestReceiver.h"
#include "TestTime.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A collector of counted events ("rx", then "event 7919", ...) whose totals
// grow by one a snapshot.
struct CountingSource {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    int events = 1;
    KwStatsSource Source() const {
        auto counter = calls;
        int count = events;
        return [counter, count](KwStatsSnapshot& out) {
            out = KwStatsSnapshot();
            out.state = KwStatsStates::ST_COLLECTING;
            out.collectionThread = true;
            KwUlong32 total = static_cast<KwUlong32>(++*counter);
            for (int i = 0; i < count; ++i) {
                KwStatsEventSnapshot event;
                event.id = i;
                event.name = i == 0 ? "rx" : "event " + std::to_string(i * 7919);
                event.counted = true;
                event.total = total;
                out.events.push_back(event);
            }
            return true;
        };
    }
};

// A sample's value as Totals() writes it: a whole number, or "nan".
std::string Number(uint64_t bits) {
    double value = ValueOf(bits);
    return std::isnan(value) ? "nan" : std::to_string(static_cast<int>(value));
}

::testing::AssertionResult StartsWith(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "'" << text << "' does not start with '" << prefix << "'";
}

// "from from+1 ... to ", as Totals() writes a run of samples.
std::string Sequence(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += std::to_string(i) + " ";
    }
    return text;
}

class PushSender : public PushTestFolder {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PushTestFolder::SetUp());
        ASSERT_NE(m_receiver.Port(), 0);
        // Quick to send, to retry and to give up at a stop.
        m_options.url = m_receiver.Url();
        m_options.intervalMs = 50;
        m_options.batchSendDeadlineMs = 1;
        m_options.minBackoffMs = 5;
        m_options.maxBackoffMs = 20;
        m_options.flushDeadlineMs = 2000;
        m_options.externalLabels = {{"instance", "board7"}};
    }

    std::unique_ptr<KwStatsPusher> Start(KwStatsSource source) {
        std::string error;
        std::unique_ptr<KwStatsPusher> pusher = KwStatsPusher::Start(m_options, error, source);
        EXPECT_NE(pusher, nullptr) << error;
        EXPECT_EQ(error, "");
        return pusher;
    }
    // Pushes from `source` until the receiver has answered `count` requests,
    // then stops the pusher.
    bool Run(KwStatsSource source, size_t count, int seconds = 20) {
        std::unique_ptr<KwStatsPusher> pusher = Start(source);
        return m_receiver.WaitFor(count, seconds);
    }
    static KwStatsPushFigures Figures(const std::unique_ptr<KwStatsPusher>& pusher) {
        KwStatsSnapshot snapshot;
        pusher->Source()(snapshot);
        return snapshot.push;
    }
    // The pusher's figures once `condition` holds for them.
    template <class Condition>
    static KwStatsPushFigures FiguresOnce(const std::unique_ptr<KwStatsPusher>& pusher,
                                          Condition condition) {
        KwStatsPushFigures figures;
        EXPECT_TRUE(WaitUntil([&] { return condition(figures = Figures(pusher)); }));
        return figures;
    }
    // Each request's qel_events_total sample values (the source's call
    // count), in the order received; "nan" for a stale marker.
    static std::vector<std::string> Totals(const std::vector<ReceivedRequest>& requests) {
        std::vector<std::string> totals;
        for (const ReceivedRequest& request : requests) {
            totals.emplace_back();
            for (const DecodedSeries& series : request.series) {
                for (const auto& sample : series.samples) {
                    if (series.Label("__name__") == "qel_events_total") {
                        totals.back() += Number(sample.first) + " ";
                    }
                }
            }
        }
        return totals;
    }
    // Totals() of all the requests, in one text.
    static std::string Joined(const std::vector<std::string>& totals) {
        return std::accumulate(totals.begin(), totals.end(), std::string());
    }
    // The first `count` requests each carry the first batch (from sample 1),
    // with what queued meanwhile.
    static void ExpectFirstBatchIn(const std::vector<std::string>& totals, size_t count) {
        ASSERT_GE(totals.size(), count);
        EXPECT_TRUE(StartsWith(totals[0], "1 "));
        for (size_t i = 1; i < count; ++i) {
            EXPECT_TRUE(StartsWith(totals[i], totals[0])) << "request " << i;
        }
    }
    // Every series' samples in time order, across all the requests.
    static void ExpectTimeOrder(const std::vector<ReceivedRequest>& requests) {
        std::map<std::string, int64_t> latest;
        for (const ReceivedRequest& request : requests) {
            for (const DecodedSeries& series : request.series) {
                std::string key;
                for (const auto& label : series.labels) {
                    key += label.first + "=" + label.second + ",";
                }
                for (const auto& sample : series.samples) {
                    EXPECT_GT(sample.second, latest[key]) << key;
                    latest[key] = sample.second;
                }
            }
        }
    }
    static size_t SampleCount(const ReceivedRequest& request) {
        size_t count = 0;
        for (const DecodedSeries& series : request.series) {
            count += series.samples.size();
        }
        return count;
    }
    // The first and the last number of Totals()' text.
    static int First(const std::string& totals) { return atoi(totals.c_str()); }
    static int Last(const std::string& totals) {
        size_t end = totals.find_last_not_of(' ');
        size_t start = totals.find_last_of(' ', end);
        return atoi(totals.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
    // Lines of the pusher's own at `level` that read "KwStatsPusher: `text`".
    static size_t Logged(const LogCapture& log, int level, const std::string& text) {
        return log.Count(level, "KwStatsPusher.cpp", "KwStatsPusher: " + text);
    }

    TestReceiver m_receiver;
    KwStatsPushOptions m_options;
    CountingSource m_source;
};

TEST_F(PushSender, TheRequestOnTheWireAndItsFigures) {
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(2));
    KwStatsSource figures = pusher->Source();
    pusher.reset();
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    const ReceivedRequest& first = requests.at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/api/v1/write");
    EXPECT_EQ(first.headers.at("content-encoding"), "snappy");
    EXPECT_EQ(first.headers.at("content-type"), "application/x-protobuf");
    EXPECT_EQ(first.headers.at("x-prometheus-remote-write-version"), "0.1.0");
    EXPECT_EQ(first.headers.at("user-agent"), "libQelDiagPush/1.0");
    EXPECT_EQ(first.headers.count("authorization"), 0u);
    ASSERT_TRUE(first.decoded);
    // The families of /metrics, of the source with the pusher's figures.
    KwStatsSnapshot snapshot;
    m_source.Source()(snapshot);
    snapshot.push.present = true;
    snapshot.push.failedRequests = {};
    std::vector<std::string> expected;
    for (const auto& family : KwStatsPrometheus::Families(snapshot)) {
        expected.insert(expected.end(), family.metric.size(), family.name);
    }
    std::vector<std::string> names;
    for (const DecodedSeries& series : first.series) {
        names.push_back(series.Label("__name__"));
        for (size_t i = 1; i < series.labels.size(); ++i) {
            EXPECT_LT(series.labels[i - 1].first, series.labels[i].first);
            EXPECT_NE(series.labels[i].second, "");
        }
        EXPECT_EQ(series.Label("instance"), "board7");
        EXPECT_EQ(series.Label("job"), "qel");
        // One snapshot or more (a slow first one lets a second come before
        // the send).
        ASSERT_GE(series.samples.size(), 1u);
        EXPECT_GT(series.samples[0].second, 1700000000000LL);  // milliseconds
    }
    EXPECT_EQ(names, expected);
    ExpectTimeOrder(requests);
    // A clean stop: the last request marks every series of the last snapshot stale.
    const ReceivedRequest& last = requests.back();
    ASSERT_TRUE(last.decoded);
    ASSERT_FALSE(last.series.empty());
    for (const DecodedSeries& series : last.series) {
        ASSERT_EQ(series.samples.size(), 1u);
        EXPECT_EQ(series.samples[0].first, 0x7ff0000000000002ULL) << series.Label("__name__");
    }
    EXPECT_EQ(last.series.size(), requests[requests.size() - 2].series.size());
    // Its figures, in /metrics and JSON, valid after the pusher is gone.
    snapshot = KwStatsSnapshot();
    figures(snapshot);
    ASSERT_TRUE(snapshot.push.present);
    EXPECT_EQ(snapshot.push.samplesPending, 0u);
    EXPECT_GT(snapshot.push.samplesSent, 0u);
    EXPECT_GT(snapshot.push.lastSuccessAt, 1700000000);
    std::string json = KwStatsJson(snapshot);
    EXPECT_NE(json.find("\"push\":{\"failing\":false,\"interval_seconds\":0.05,\"samples_sent\":" +
                        std::to_string(snapshot.push.samplesSent) +
                        ",\"samples_pending\":0,\"samples_dropped\":{\"queue_full\":0,"
                        "\"rejected\":0,\"spool_full\":0,\"stopped\":0},\"requests_failed\":{},"
                        "\"last_success\":" +
                        std::to_string(snapshot.push.lastSuccessAt) +
                        ",\"spool_damaged\":0,\"spool_bytes\":0}"),
              std::string::npos)
        << json;
    names.clear();
    for (const auto& family : KwStatsPrometheus::Families(snapshot)) {
        if (StartsWith(family.name, "qel_push_")) {
            names.push_back(family.name);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"qel_push_samples_sent_total", "qel_push_samples_pending",
                                        "qel_push_samples_dropped_total",
                                        "qel_push_last_success_timestamp_seconds",
                                        "qel_push_failing", "qel_push_interval_seconds",
                                        "qel_push_spool_damaged_total", "qel_push_spool_bytes"}));
}

TEST_F(PushSender, RetriesFiveHundredsInOrderAndLogsTheChangeOnce) {
    LogCapture log;
    m_receiver.Script({{503, "busy\n", ""}, {500, "", ""}, {502, "", ""}});
    ASSERT_TRUE(Run(m_source.Source(), 6));
    std::vector<std::string> totals = Totals(m_receiver.Requests());
    // The batch three times (with what queued meanwhile, where it came
    // before the retry), then it again and the rest: each sample once, in order.
    ExpectFirstBatchIn(totals, 4);
    std::string sent = std::accumulate(totals.begin() + 3, totals.end(), std::string());
    sent = sent.substr(0, sent.find("nan"));
    EXPECT_EQ(sent, Sequence(1, Last(sent)));
    std::string url = m_receiver.Url();
    EXPECT_EQ(log.CountContaining("KwStatsPusher: cannot send to " + url +
                                  " (503: busy\\x0a); retrying, samples wait"),
              1u);
    EXPECT_EQ(log.CountContaining("cannot send"), 1u);
    EXPECT_EQ(Logged(log, DLOG_INFO, "sending to " + url + " again after 3 failed requests"), 1u);
}

TEST_F(PushSender, OtherFourHundredsAreDroppedAndCounted) {
    LogCapture log;
    m_options.url = m_receiver.Url() + "?from=board@lab";  // no user information in it
    m_receiver.Script({{400, "out of order sample\x1b[31m\x7f", ""}, {429, "slow down", ""}});
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(3));
    KwStatsPushFigures figures = Figures(pusher);
    pusher.reset();
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    std::vector<std::string> totals = Totals(requests);
    // Refused batches are not sent again: each request starts after the
    // last sample of the one before.
    ExpectFirstBatchIn(totals, 1);
    EXPECT_EQ(First(totals[1]), Last(totals[0]) + 1) << totals[1];
    EXPECT_EQ(First(totals[2]), Last(totals[1]) + 1) << totals[2];
    size_t perSnapshot = SampleCount(requests[0]);
    EXPECT_EQ(figures.droppedRejected, perSnapshot + SampleCount(requests[1]));
    ASSERT_EQ(figures.failedRequests.size(), 2u);
    EXPECT_EQ(figures.failedRequests[0], std::make_pair(400, KwUlong32(1)));
    EXPECT_EQ(figures.failedRequests[1], std::make_pair(429, KwUlong32(1)));
    EXPECT_FALSE(figures.failing);
    EXPECT_EQ(Logged(log, DLOG_WARNING,
                     m_options.url + " refused " + std::to_string(perSnapshot) +
                         " samples with 400: out of order sample\\x1b[31m\\x7f"),
              1u);
    EXPECT_EQ(log.CountContaining("cannot send"), 0u);
}

TEST_F(PushSender, FourTwentyNineWaitsForRetryAfterWhenAsked) {
    m_options.retryOnHttp429 = true;
    m_receiver.Script({{429, "", "1"}});
    ASSERT_TRUE(Run(m_source.Source(), 2));
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    // Not the 5..20 ms backoff.
    EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(900));
    ExpectFirstBatchIn(Totals(requests), 2);
}

TEST_F(PushSender, AFullQueueDropsTheOldest) {
    m_receiver.Stop();  // nothing answers
    m_options.capacity = 30;
    m_options.flushDeadlineMs = 0;
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    KwStatsPushFigures figures =
        FiguresOnce(pusher, [](const KwStatsPushFigures& f) { return f.droppedQueueFull > 0; });
    EXPECT_EQ(figures.samplesPending, 30u);
    EXPECT_TRUE(figures.failing);
    EXPECT_GT(figures.failedRequests.at(0).second, 0u);
    EXPECT_EQ(figures.failedRequests.at(0).first, 0);  // no answer
}

TEST_F(PushSender, TheSpoolIsSentFirstAfterARestart) {
    m_options.spoolDirectory = m_folder + "/spool";
    m_options.flushDeadlineMs = 100;
    m_receiver.Script(std::vector<ScriptedAnswer>(10000, ScriptedAnswer{503, "", ""}));
    CountingSource before;
    std::unique_ptr<KwStatsPusher> pusher = Start(before.Source());
    ASSERT_TRUE(WaitUntil([&] { return *before.calls >= 5; }));
    pusher.reset();  // spools what it could not send, stale markers too
    int spooled = *before.calls;
    m_receiver.Script({});
    size_t failed = m_receiver.Requests().size();
    CountingSource after;
    *after.calls = 1000;
    ASSERT_TRUE(Run(after.Source(), failed + 3));
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(failed));
    EXPECT_TRUE(StartsWith(Joined(Totals(requests)), Sequence(1, spooled) + "nan 1001 "));
    ExpectTimeOrder(requests);  // across both runs
}

TEST_F(PushSender, CredentialsFromFilesNeverInALogLine) {
    LogCapture log;
    m_options.username = "board7";
    m_options.passwordFile = Write("password", "pa55word\n");
    m_receiver.Script({{500, "", ""}});
    ASSERT_TRUE(Run(m_source.Source(), 2));
    EXPECT_EQ(m_receiver.Requests()[0].headers.at("authorization"),
              "Basic Ym9hcmQ3OnBhNTV3b3Jk");  // board7:pa55word
    m_options.username = "";
    m_options.passwordFile = "";
    m_options.credentialsFile = Write("token", "t0k3n");
    ASSERT_TRUE(Run(m_source.Source(), m_receiver.Requests().size() + 1));
    EXPECT_EQ(m_receiver.Requests().back().headers.at("authorization"), "Bearer t0k3n");
    EXPECT_EQ(log.CountContaining("pa55word"), 0u);
    EXPECT_EQ(log.CountContaining("t0k3n"), 0u);
    // A URL's user information stays out of log lines too.
    m_options.url = "http://user:urlsecret@127.0.0.1:" + std::to_string(m_receiver.Port()) + "/w";
    m_receiver.Script({{500, "", ""}});
    ASSERT_TRUE(Run(m_source.Source(), m_receiver.Requests().size() + 2));
    EXPECT_EQ(log.CountContaining("urlsecret"), 0u);
    EXPECT_EQ(log.CountContaining("cannot send to http://127.0.0.1:"), 2u);
}

TEST_F(PushSender, RetryAfterAsADateOrUnreadableAndALongMessage) {
    LogCapture log;
    m_options.retryOnHttp429 = true;
    std::string message(600, 'm');
    message[0] = '\\';
    m_receiver.Script({{429, "", "Wed, 21 Oct 2015 07:28:00 GMT"},  // past: at once
                       {429, "", "soon"},                           // unreadable: the backoff
                       {400, message, ""}});
    ASSERT_TRUE(Run(m_source.Source(), 4));
    ExpectFirstBatchIn(Totals(m_receiver.Requests()), 3);  // then 400
    // The message: a backslash doubled, cut at 256 bytes.
    EXPECT_EQ(log.CountContaining("with 400: \\\\" + std::string(255, 'm') + "..."), 1u);
}

TEST_F(PushSender, ASeriesThatGoesAwayIsMarkedStale) {
    KwStatsSource source = [this](KwStatsSnapshot& out) {
        bool collecting = m_source.Source()(out);
        if (*m_source.calls % 2 == 0) {
            out.events.clear();  // every other snapshot without the event
        }
        return collecting;
    };
    ASSERT_TRUE(Run(source, 3));
    EXPECT_TRUE(StartsWith(Joined(Totals(m_receiver.Requests())), "1 nan 3 "));
}

TEST_F(PushSender, ASourceThatThrowsIsLoggedNotPassedOn) {
    LogCapture log;
    std::unique_ptr<KwStatsPusher> pusher =
        Start([](KwStatsSnapshot&) -> bool { throw std::runtime_error("no figures"); });
    EXPECT_TRUE(WaitUntil([&] { return log.CountContaining("KwStatsPusher: no figures") > 0; }));
    pusher.reset();
    EXPECT_EQ(log.CountContaining("KwStatsPusher: no figures"),
              Logged(log, DLOG_ERR, "no figures") + Logged(log, DLOG_DEBUG, "no figures"));
}

TEST_F(PushSender, SeriesOfLongAgoAreForgottenAndTheRestStaysRight) {
    // Each snapshot names its event anew: the table of series outgrows the
    // live ones and is cleared while nothing waits.
    KwStatsSource source = [this](KwStatsSnapshot& out) {
        bool collecting = m_source.Source()(out);
        out.events[0].name = "rx" + std::to_string(out.events[0].total);
        return collecting;
    };
    ASSERT_TRUE(Run(source, 90, 60));
    for (const ReceivedRequest& request : m_receiver.Requests()) {
        for (const DecodedSeries& series : request.series) {
            if (series.Label("__name__") == "qel_events_total" &&
                Number(series.samples[0].first) != "nan") {
                EXPECT_EQ(series.Label("event"), "rx" + Number(series.samples[0].first));
            }
        }
    }
}

TEST_F(PushSender, AFullSpoolDropsItsOldestSegmentAndADamagedOneIsSaid) {
    LogCapture log;
    m_options.spoolDirectory = m_folder + "/spool";
    m_options.spoolMaxBytes = 64 * 1024;
    m_options.flushDeadlineMs = 0;
    mkdir(m_options.spoolDirectory.c_str(), 0700);
    Write("spool/0000000000000001.seg", "QEL1 cut short");
    m_receiver.Stop();  // nothing answers
    // 200 events: a record of some 800 series, a few KiB compressed.
    CountingSource source;
    source.events = 200;
    std::unique_ptr<KwStatsPusher> pusher = Start(source.Source());
    KwStatsPushFigures figures =
        FiguresOnce(pusher, [](const KwStatsPushFigures& f) { return f.droppedSpoolFull > 0; });
    pusher.reset();
    EXPECT_LE(figures.spoolBytes, 64u * 1024);
    EXPECT_EQ(figures.spoolDamaged, 1u);
    EXPECT_EQ(Logged(log, DLOG_WARNING,
                     "the spool in " + m_options.spoolDirectory +
                         " held 1 damaged stretches; they are skipped"),
              1u);
    EXPECT_GE(log.CountContaining("KwStatsPusher: the spool is full (65536 bytes): the oldest "),
              1u);
}

TEST_F(PushSender, AFullBatchGoesAtOnceAndNoLarger) {
    m_options.maxSamplesPerSend = 5;
    m_options.spoolDirectory = m_folder + "/spool";  // what waits, read back in batches
    m_options.batchSendDeadlineMs = 3600000;         // only a full batch goes
    ASSERT_TRUE(Run(m_source.Source(), 4));
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(SampleCount(requests[i]), 5u) << "request " << i;
    }
    ExpectTimeOrder(requests);
    EXPECT_TRUE(StartsWith(Joined(Totals(requests)), "1 "));
}

TEST_F(PushSender, ASpoolRecordThatReadsBadIsCountedNotSent) {
    LogCapture log;
    m_options.spoolDirectory = m_folder + "/spool";
    mkdir(m_options.spoolDirectory.c_str(), 0700);
    // Its CRC holds (the scan takes it), its payload holds no sample.
    Write("spool/0000000000000001.seg", SpoolRecord(SnappyLiteral(""), 3, 1));
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(2));
    KwStatsPushFigures figures =
        FiguresOnce(pusher, [](const KwStatsPushFigures& f) { return f.spoolDamaged > 0; });
    pusher.reset();
    EXPECT_EQ(figures.spoolDamaged, 1u);
    EXPECT_EQ(figures.failedRequests.size(), 0u);
    EXPECT_EQ(Logged(log, DLOG_INFO, "3 samples from the spool are sent first"), 1u);
    EXPECT_EQ(log.CountContaining("damaged stretches"), 0u);
    std::string sent = Joined(Totals(m_receiver.Requests()));
    sent = sent.substr(0, sent.find("nan"));
    EXPECT_EQ(sent, Sequence(1, Last(sent)));
}

TEST_F(PushSender, ASpoolThatCannotBeWrittenKeepsTheSamplesInMemory) {
    LogCapture log;
    m_options.spoolDirectory = m_folder + "/spool";
    m_options.flushDeadlineMs = 0;
    m_receiver.Stop();
    std::string line = "KwStatsPusher: spool segment '" + m_options.spoolDirectory +
                       "/0000000000000001.seg': File too large";
    KwStatsPushFigures figures;
    {
        FileSizeLimit limit(64);  // no record fits
        std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
        EXPECT_TRUE(WaitUntil([&] { return log.CountContaining(line) > 0; }));
        figures = Figures(pusher);
    }
    EXPECT_GT(figures.samplesPending, 0u);  // kept in memory
    EXPECT_EQ(figures.spoolBytes, 0u);
}

TEST_F(PushSender, StartRefusals) {
    std::string error;
    KwStatsPushOptions options = m_options;
    options.passwordFile = m_folder + "/none";
    options.username = "u";
    EXPECT_EQ(KwStatsPusher::Start(options, error), nullptr);
    EXPECT_EQ(error, "password_file '" + m_folder + "/none': No such file or directory");
    options = m_options;
    options.credentialsFile = Write("empty", "\n");
    EXPECT_EQ(KwStatsPusher::Start(options, error), nullptr);
    EXPECT_EQ(error, "credentials_file '" + m_folder + "/empty' is empty");
    options = m_options;
    options.spoolDirectory = m_folder + "/empty";
    EXPECT_EQ(KwStatsPusher::Start(options, error), nullptr);
    EXPECT_EQ(error, "spool directory '" + m_folder + "/empty' is not a folder");
}

TEST_F(PushSender, TlsVerifiedAgainstTheCaOrNotAtAll) {
    std::string tls = QEL_TEST_DATA "/tls";
    TestReceiver receiver(ReadFile(tls + "/server.crt"), ReadFile(tls + "/server.key"));
    ASSERT_NE(receiver.Port(), 0);
    m_options.url = receiver.Url("https");
    m_options.flushDeadlineMs = 500;
    const struct {
        std::string ca;
        bool insecure;
        bool delivered;
    } rows[] = {{tls + "/ca.crt", false, true}, {"", false, false}, {"", true, true}};
    for (const auto& row : rows) {
        m_options.caFile = row.ca;
        m_options.insecureSkipVerify = row.insecure;
        // A client certificate where verified: the receiver asks none, and takes it.
        m_options.certFile = row.ca.empty() ? "" : tls + "/client.crt";
        m_options.keyFile = row.ca.empty() ? "" : tls + "/client.key";
        size_t before = receiver.Requests().size();
        std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
        ASSERT_NE(pusher, nullptr);
        if (row.delivered) {
            EXPECT_TRUE(receiver.WaitFor(before + 1));
            continue;
        }
        KwStatsSnapshot snapshot;
        EXPECT_TRUE(WaitUntil([&] {
            pusher->Source()(snapshot);
            return !snapshot.push.failedRequests.empty();
        }));
        ASSERT_EQ(snapshot.push.failedRequests.size(), 1u);
        EXPECT_EQ(snapshot.push.failedRequests[0].first, 0);
        EXPECT_EQ(receiver.Requests().size(), before);
    }
}

}  // namespace
