// The pusher against a receiver of the tests' own: the request on the wire,
// retries, refusals, 429, the queue's bound, the spool across a restart,
// stale markers at a stop, credentials and TLS, its figures and log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KwStatsJson.h"
#include "KwStatsPrometheus.h"
#include "KwStatsPusher.h"
#include "LogCapture.h"
#include "TestReceiver.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A collector of one counted event whose total grows by one a snapshot.
struct CountingSource {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    KwStatsSource Source() const {
        auto counter = calls;
        return [counter](KwStatsSnapshot& out) {
            out = KwStatsSnapshot();
            out.state = KwStatsStates::ST_COLLECTING;
            out.collectionThread = true;
            KwStatsEventSnapshot event;
            event.name = "rx";
            event.counted = true;
            event.total = static_cast<KwUlong32>(++*counter);
            out.events.push_back(event);
            return true;
        };
    }
};

class PushSender : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qel-push-sender-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_folder = name;
        ASSERT_NE(m_receiver.Port(), 0);
        m_options.url = m_receiver.Url();
        m_options.intervalMs = 50;
        m_options.batchSendDeadlineMs = 1;
        m_options.minBackoffMs = 5;
        m_options.maxBackoffMs = 20;
        m_options.flushDeadlineMs = 2000;
        m_options.externalLabels = {{"instance", "board7"}};
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + m_folder).c_str()), 0); }

    std::unique_ptr<KwStatsPusher> Start(KwStatsSource source) {
        std::string error;
        std::unique_ptr<KwStatsPusher> pusher = KwStatsPusher::Start(m_options, error, source);
        EXPECT_NE(pusher, nullptr) << error;
        EXPECT_EQ(error, "");
        return pusher;
    }
    static KwStatsPushFigures Figures(const std::unique_ptr<KwStatsPusher>& pusher) {
        KwStatsSnapshot snapshot;
        pusher->Source()(snapshot);
        return snapshot.push;
    }
    // Each request's qel_events_total sample values (the source's call
    // count), in the order received; "nan" for a stale marker.
    static std::vector<std::string> Totals(const std::vector<ReceivedRequest>& requests) {
        std::vector<std::string> totals;
        for (const ReceivedRequest& request : requests) {
            std::string text;
            for (const DecodedSeries& series : request.series) {
                if (series.Label("__name__") == "qel_events_total") {
                    for (const auto& sample : series.samples) {
                        text += std::isnan(ValueOf(sample.first))
                                    ? "nan "
                                    : std::to_string(static_cast<int>(ValueOf(sample.first))) + " ";
                    }
                }
            }
            totals.push_back(text);
        }
        return totals;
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

    std::string m_folder;
    TestReceiver m_receiver;
    KwStatsPushOptions m_options;
    CountingSource m_source;
};

TEST_F(PushSender, TheRequestOnTheWire) {
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(1));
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
        for (size_t i = 0; i < family.metric.size(); ++i) {
            expected.push_back(family.name);
        }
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
        // the send), each series' samples in time order.
        ASSERT_GE(series.samples.size(), 1u);
        EXPECT_GT(series.samples[0].second, 1700000000000LL);  // milliseconds
        for (size_t i = 1; i < series.samples.size(); ++i) {
            EXPECT_LT(series.samples[i - 1].second, series.samples[i].second);
        }
    }
    EXPECT_EQ(names, expected);
    // A clean stop: the last request marks every series of the last snapshot stale.
    const ReceivedRequest& last = requests.back();
    ASSERT_TRUE(last.decoded);
    ASSERT_FALSE(last.series.empty());
    for (const DecodedSeries& series : last.series) {
        ASSERT_EQ(series.samples.size(), 1u);
        EXPECT_EQ(series.samples[0].first, 0x7ff0000000000002ULL) << series.Label("__name__");
    }
    EXPECT_EQ(last.series.size(), requests[requests.size() - 2].series.size());
}

TEST_F(PushSender, RetriesFiveHundredsInOrderAndLogsTheChangeOnce) {
    LogCapture log;
    m_receiver.Script({{503, "busy\n", ""}, {500, "", ""}, {502, "", ""}});
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(6));
    pusher.reset();
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    std::vector<std::string> totals = Totals(requests);
    // The batch three times (with what queued meanwhile, where it came
    // before the retry), then it again and the rest.
    EXPECT_EQ(totals[0].compare(0, 2, "1 "), 0) << totals[0];
    EXPECT_EQ(totals[1].compare(0, totals[0].size(), totals[0]), 0) << totals[1];
    EXPECT_EQ(totals[2].compare(0, totals[0].size(), totals[0]), 0) << totals[2];
    EXPECT_EQ(totals[3].compare(0, totals[0].size(), totals[0]), 0) << totals[3];
    std::string all;
    for (size_t i = 3; i < totals.size(); ++i) {
        all += totals[i];
    }
    int expect = 1;
    std::istringstream values(all);
    std::string value;
    while (values >> value && value != "nan") {
        EXPECT_EQ(value, std::to_string(expect++));  // each sample once, in order
    }
    std::string url = m_receiver.Url();
    EXPECT_EQ(log.CountContaining("KwStatsPusher: cannot send to " + url +
                                  " (503: busy\\x0a); retrying, samples wait"),
              1u);
    EXPECT_EQ(log.CountContaining("cannot send"), 1u);
    EXPECT_EQ(log.Count(DLOG_INFO, "KwStatsPusher.cpp",
                        "KwStatsPusher: sending to " + url + " again after 3 failed requests"),
              1u);
}

TEST_F(PushSender, OtherFourHundredsAreDroppedAndCounted) {
    LogCapture log;
    m_receiver.Script({{400, "out of order sample\x1b[31m", ""}, {429, "slow down", ""}});
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(3));
    KwStatsPushFigures figures = Figures(pusher);
    pusher.reset();
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    std::vector<std::string> totals = Totals(requests);
    // Refused batches are not sent again: each request starts after the
    // last sample of the one before.
    EXPECT_EQ(totals[0].compare(0, 2, "1 "), 0) << totals[0];
    EXPECT_EQ(First(totals[1]), Last(totals[0]) + 1) << totals[1];
    EXPECT_EQ(First(totals[2]), Last(totals[1]) + 1) << totals[2];
    size_t perSnapshot = SampleCount(requests[0]);
    EXPECT_EQ(figures.droppedRejected, perSnapshot + SampleCount(requests[1]));
    ASSERT_EQ(figures.failedRequests.size(), 2u);
    EXPECT_EQ(figures.failedRequests[0], std::make_pair(400, KwUlong32(1)));
    EXPECT_EQ(figures.failedRequests[1], std::make_pair(429, KwUlong32(1)));
    EXPECT_FALSE(figures.failing);
    std::string url = m_receiver.Url();
    EXPECT_EQ(log.Count(DLOG_WARNING, "KwStatsPusher.cpp",
                        "KwStatsPusher: " + url + " refused " + std::to_string(perSnapshot) +
                            " samples with 400: out of order sample\\x1b[31m"),
              1u);
    EXPECT_EQ(log.CountContaining("cannot send"), 0u);
}

TEST_F(PushSender, FourTwentyNineWaitsForRetryAfterWhenAsked) {
    m_options.retryOnHttp429 = true;
    m_receiver.Script({{429, "", "1"}});
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(1));
    auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_receiver.WaitFor(2));
    auto again = std::chrono::steady_clock::now();
    pusher.reset();
    EXPECT_GE(again - answered, std::chrono::milliseconds(900));  // not the 5..20 ms backoff
    std::vector<std::string> totals = Totals(m_receiver.Requests());
    EXPECT_EQ(totals[0].compare(0, 2, "1 "), 0) << totals[0];
    EXPECT_EQ(totals[1].compare(0, totals[0].size(), totals[0]), 0) << totals[1];
}

TEST_F(PushSender, AFullQueueDropsTheOldest) {
    m_receiver.Stop();  // nothing answers
    m_options.capacity = 30;
    m_options.flushDeadlineMs = 0;
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    KwStatsPushFigures figures;
    for (int i = 0; i < 2000 && figures.droppedQueueFull == 0; ++i) {
        usleep(5000);
        figures = Figures(pusher);
    }
    EXPECT_GT(figures.droppedQueueFull, 0u);
    EXPECT_EQ(figures.samplesPending, 30u);
    EXPECT_TRUE(figures.failing);
    EXPECT_GT(figures.failedRequests.at(0).second, 0u);
    EXPECT_EQ(figures.failedRequests.at(0).first, 0);  // no answer
    pusher.reset();
}

TEST_F(PushSender, TheSpoolIsSentFirstAfterARestart) {
    m_options.spoolDirectory = m_folder + "/spool";
    m_options.flushDeadlineMs = 100;
    std::vector<ScriptedAnswer> failing(10000, ScriptedAnswer{503, "", ""});
    m_receiver.Script(failing);
    CountingSource before;
    std::unique_ptr<KwStatsPusher> pusher = Start(before.Source());
    while (*before.calls < 5) {
        usleep(10000);
    }
    pusher.reset();  // spools what it could not send, stale markers too
    int spooled = *before.calls;
    m_receiver.Script({});
    size_t failed = m_receiver.Requests().size();
    CountingSource after;
    *after.calls = 1000;
    pusher = Start(after.Source());
    ASSERT_TRUE(m_receiver.WaitFor(failed + 3));
    pusher.reset();
    std::vector<ReceivedRequest> requests = m_receiver.Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(failed));
    std::string all;
    for (const std::string& totals : Totals(requests)) {
        all += totals;
    }
    std::string expected;
    for (int i = 1; i <= spooled; ++i) {
        expected += std::to_string(i) + " ";
    }
    expected += "nan 1001 ";
    EXPECT_EQ(all.compare(0, expected.size(), expected), 0) << all;
    // Every series' samples in time order, across both runs.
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

TEST_F(PushSender, CredentialsFromFilesNeverInALogLine) {
    LogCapture log;
    std::ofstream(m_folder + "/password") << "pa55word\n";
    m_options.username = "board7";
    m_options.passwordFile = m_folder + "/password";
    m_receiver.Script({{500, "", ""}});
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(2));
    pusher.reset();
    EXPECT_EQ(m_receiver.Requests()[0].headers.at("authorization"),
              "Basic Ym9hcmQ3OnBhNTV3b3Jk");  // board7:pa55word
    m_options.username = "";
    m_options.passwordFile = "";
    std::ofstream(m_folder + "/token") << "t0k3n";
    m_options.credentialsFile = m_folder + "/token";
    size_t before = m_receiver.Requests().size();
    pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(before + 1));
    pusher.reset();
    EXPECT_EQ(m_receiver.Requests().back().headers.at("authorization"), "Bearer t0k3n");
    EXPECT_EQ(log.CountContaining("pa55word"), 0u);
    EXPECT_EQ(log.CountContaining("t0k3n"), 0u);
    // A URL's user information stays out of log lines too.
    m_options.url = "http://user:urlsecret@127.0.0.1:" + std::to_string(m_receiver.Port()) + "/w";
    m_receiver.Script({{500, "", ""}});
    pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(m_receiver.Requests().size() + 2));
    pusher.reset();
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
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(4));
    pusher.reset();
    std::vector<std::string> totals = Totals(m_receiver.Requests());
    EXPECT_EQ(totals[0].compare(0, 2, "1 "), 0) << totals[0];
    EXPECT_EQ(totals[1].compare(0, totals[0].size(), totals[0]), 0) << totals[1];
    EXPECT_EQ(totals[2].compare(0, totals[0].size(), totals[0]), 0) << totals[2];  // then 400
    // The message: a backslash doubled, cut at 256 bytes.
    EXPECT_EQ(log.CountContaining("with 400: \\\\" + std::string(255, 'm') + "..."), 1u);
}

TEST_F(PushSender, ASeriesThatGoesAwayIsMarkedStale) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    KwStatsSource source = [calls, this](KwStatsSnapshot& out) {
        bool collecting = m_source.Source()(out);
        if (++*calls % 2 == 0) {
            out.events.clear();  // every other snapshot without the event
        }
        return collecting;
    };
    std::unique_ptr<KwStatsPusher> pusher = Start(source);
    ASSERT_TRUE(m_receiver.WaitFor(3));
    pusher.reset();
    std::vector<std::string> totals = Totals(m_receiver.Requests());
    std::string all;
    for (const std::string& total : totals) {
        all += total;
    }
    EXPECT_EQ(all.compare(0, 8, "1 nan 3 "), 0) << all;
}

TEST_F(PushSender, ASourceThatThrowsIsLoggedNotPassedOn) {
    LogCapture log;
    KwStatsSource source = [](KwStatsSnapshot&) -> bool { throw std::runtime_error("no figures"); };
    std::unique_ptr<KwStatsPusher> pusher = Start(source);
    for (int i = 0; i < 2000 && log.CountContaining("KwStatsPusher: no figures") == 0; ++i) {
        usleep(5000);
    }
    pusher.reset();
    EXPECT_GE(log.CountContaining("KwStatsPusher: no figures"), 1u);
    EXPECT_EQ(log.CountContaining("KwStatsPusher: no figures"),
              log.Count(DLOG_ERR, "KwStatsPusher.cpp", "KwStatsPusher: no figures") +
                  log.Count(DLOG_DEBUG, "KwStatsPusher.cpp", "KwStatsPusher: no figures"));
}

TEST_F(PushSender, SeriesOfLongAgoAreForgottenAndTheRestStaysRight) {
    // Each snapshot names its event anew: the table of series outgrows the
    // live ones and is cleared while nothing waits.
    KwStatsSource source = [this](KwStatsSnapshot& out) {
        bool collecting = m_source.Source()(out);
        out.events[0].name = "rx" + std::to_string(out.events[0].total);
        return collecting;
    };
    std::unique_ptr<KwStatsPusher> pusher = Start(source);
    ASSERT_TRUE(m_receiver.WaitFor(90, 60));
    pusher.reset();
    for (const ReceivedRequest& request : m_receiver.Requests()) {
        for (const DecodedSeries& series : request.series) {
            if (series.Label("__name__") == "qel_events_total" &&
                !std::isnan(ValueOf(series.samples[0].first))) {
                EXPECT_EQ(
                    series.Label("event"),
                    "rx" + std::to_string(static_cast<int>(ValueOf(series.samples[0].first))));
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
    std::ofstream(m_options.spoolDirectory + "/0000000000000001.seg") << "QEL1 cut short";
    m_receiver.Stop();  // nothing answers
    // 200 events: a record of some 800 series, a few KiB compressed.
    KwStatsSource source = [](KwStatsSnapshot& out) {
        static unsigned step = 0;
        out = KwStatsSnapshot();
        out.state = KwStatsStates::ST_COLLECTING;
        for (int i = 0; i < 200; ++i) {
            KwStatsEventSnapshot event;
            event.id = i;
            event.name = "event " + std::to_string(i * 7919);
            event.counted = true;
            event.total = ++step * 7919u;
            out.events.push_back(event);
        }
        return true;
    };
    std::unique_ptr<KwStatsPusher> pusher = Start(source);
    KwStatsPushFigures figures;
    for (int i = 0; i < 4000 && figures.droppedSpoolFull == 0; ++i) {
        usleep(5000);
        figures = Figures(pusher);
    }
    pusher.reset();
    EXPECT_GT(figures.droppedSpoolFull, 0u);
    EXPECT_LE(figures.spoolBytes, 64u * 1024);
    EXPECT_EQ(figures.spoolDamaged, 1u);
    EXPECT_EQ(log.Count(DLOG_WARNING, "KwStatsPusher.cpp",
                        "KwStatsPusher: the spool in " + m_options.spoolDirectory +
                            " held 1 damaged stretches; they are skipped"),
              1u);
    EXPECT_GE(log.CountContaining("KwStatsPusher: the spool is full (65536 bytes): the oldest "),
              1u);
}

TEST_F(PushSender, ASpoolThatCannotBeWrittenKeepsTheSamplesInMemory) {
    LogCapture log;
    m_options.spoolDirectory = m_folder + "/spool";
    m_options.flushDeadlineMs = 0;
    m_receiver.Stop();
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = 64;  // no record fits: a full disk, as write() tells
    setrlimit(RLIMIT_FSIZE, &limit);
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    std::string line = "KwStatsPusher: spool segment '" + m_options.spoolDirectory +
                       "/0000000000000001.seg': File too large";
    for (int i = 0; i < 2000 && log.CountContaining(line) == 0; ++i) {
        usleep(5000);
    }
    KwStatsPushFigures figures = Figures(pusher);
    pusher.reset();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, handler);
    EXPECT_GE(log.CountContaining(line), 1u);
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
    std::ofstream(m_folder + "/empty") << "\n";
    options = m_options;
    options.credentialsFile = m_folder + "/empty";
    EXPECT_EQ(KwStatsPusher::Start(options, error), nullptr);
    EXPECT_EQ(error, "credentials_file '" + m_folder + "/empty' is empty");
    options = m_options;
    options.spoolDirectory = m_folder + "/empty";
    EXPECT_EQ(KwStatsPusher::Start(options, error), nullptr);
    EXPECT_EQ(error, "spool directory '" + m_folder + "/empty' is not a folder");
}

TEST(PushTls, VerifiedAgainstTheCaOrNotAtAll) {
    std::string tls = QEL_TEST_DATA "/tls";
    TestReceiver receiver(ReadFile(tls + "/server.crt"), ReadFile(tls + "/server.key"));
    ASSERT_NE(receiver.Port(), 0);
    KwStatsPushOptions options;
    options.url = receiver.Url("https");
    options.intervalMs = 50;
    options.batchSendDeadlineMs = 1;
    options.flushDeadlineMs = 500;
    options.minBackoffMs = 5;
    options.maxBackoffMs = 20;
    CountingSource source;
    const struct {
        std::string ca;
        bool insecure;
        bool delivered;
    } rows[] = {{tls + "/ca.crt", false, true}, {"", false, false}, {"", true, true}};
    for (const auto& row : rows) {
        options.caFile = row.ca;
        options.insecureSkipVerify = row.insecure;
        // A client certificate where verified: the receiver asks none, and takes it.
        options.certFile = row.ca.empty() ? "" : tls + "/client.crt";
        options.keyFile = row.ca.empty() ? "" : tls + "/client.key";
        std::string error;
        size_t before = receiver.Requests().size();
        std::unique_ptr<KwStatsPusher> pusher =
            KwStatsPusher::Start(options, error, source.Source());
        ASSERT_NE(pusher, nullptr) << error;
        KwStatsSnapshot snapshot;
        if (row.delivered) {
            EXPECT_TRUE(receiver.WaitFor(before + 1));
        } else {
            for (int i = 0; i < 2000 && snapshot.push.failedRequests.empty(); ++i) {
                usleep(5000);
                pusher->Source()(snapshot);
            }
            ASSERT_EQ(snapshot.push.failedRequests.size(), 1u);
            EXPECT_EQ(snapshot.push.failedRequests[0].first, 0);
            EXPECT_EQ(receiver.Requests().size(), before);
        }
        pusher.reset();
    }
}

TEST_F(PushSender, ItsFiguresInMetricsAndJson) {
    std::unique_ptr<KwStatsPusher> pusher = Start(m_source.Source());
    ASSERT_TRUE(m_receiver.WaitFor(2));
    KwStatsSource source = pusher->Source();
    pusher.reset();
    KwStatsSnapshot snapshot;
    source(snapshot);  // valid after the pusher is gone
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
    std::vector<std::string> names;
    for (const auto& family : KwStatsPrometheus::Families(snapshot)) {
        if (family.name.compare(0, 9, "qel_push_") == 0) {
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

}  // namespace
