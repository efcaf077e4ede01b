/*
 * Checks sendEmailAlert end to end. Each alert writes a body file starting with error_ under the
 * temporary root's /tmp, and a comma-separated request line into /tmp/mailerfifo, which a
 * MailerReader thread collects. The tests cover the limit of three alerts in ten seconds and the
 * sentence on the third, and the company name taken from configuration. They also cover dropping
 * alerts when the FIFO is missing, unread or a regular file, and replacing a symlink planted at a
 * body file name. The fixture's FakeClock fixes the start time that the body file names depend on.
 */
#include "tests/runtime/rtutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

/* Reads request lines from the mailer FIFO on its own thread, the way the
 * outside mail service would. */
class MailerReader {
public:
    explicit MailerReader(const std::string &path)
    {
        // O_NONBLOCK lets open return without a writer and makes an empty read return instead of
        // blocking, so run can notice stop_.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~MailerReader()
    {
        // The thread is joined before the descriptor is closed, so run never reads a closed fd.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        // A copy is returned under the lock, because run appends from its own thread.
        return lines_;
    }
    bool waitLines(size_t n)
    {
        return tt::waitFor([&] { return lines().size() >= n; }, std::chrono::seconds(5));
    }

private:
    void run()
    {
        std::string buf;
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, 10);
            char chunk[512];
            ssize_t n;
            // Drains everything available. n ends at 0 when no writer has the FIFO open, or -1
            // when it is empty.
            while ((n = read(fd_, chunk, sizeof chunk)) > 0)
                buf.append(chunk, (size_t)n);
            size_t nl;
            // Only newline-terminated text becomes a line; a partial request stays in buf until
            // its newline arrives.
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> g(lock_);
                lines_.push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
            }
            // With no writer, read returns 0 and poll may return at once, so the short sleep keeps
            // the loop from spinning.
            if (n == 0 && !(p.revents & POLLIN))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

std::vector<std::string> bodyFiles(const tt::TempRoot &root)
{
    std::vector<std::string> v;
    for (auto &e : fs::directory_iterator(root.at("/tmp")))
        if (e.path().filename().string().rfind("error_", 0) == 0)
            v.push_back(e.path().string());
    return v;
}

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        // Empty fields are kept: a,,b gives three parts, and a line without commas gives one.
        size_t c = line.find(',', pos);
        f.push_back(line.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos)
            return f;
        pos = c + 1;
    }
}

class Alerts : public ::testing::Test {
protected:
    // Each test starts with alertReset(), so alerts sent by another test do not count toward the
    // window.
    void SetUp() override { alertReset(); }
    void TearDown() override { configCloseFile(); }
    tt::TempRoot root;
    rt::FakeClock clock{1420632017, 123456000};
};

TEST_F(Alerts, ThreePerTenSecondsAndTheThirdCarriesTheRateLimiterSentence)
{
    std::string fifo = root.at("/tmp/mailerfifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MailerReader reader(fifo);
    // Four alerts one second apart fall in one ten-second window, so only three reach the FIFO and
    // only three body files exist.
    for (int i = 0; i < 4; i++) {
        sendEmailAlert(GWLOG_ERR, "2015-01-07 12:00:17", ("failure " + std::to_string(i)).c_str());
        clock.advanceSec(1);
    }
    ASSERT_TRUE(reader.waitLines(3));
    auto lines = reader.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(bodyFiles(root).size(), 3u);
    std::vector<std::string> bodies;
    for (auto &l : lines) {
        auto f = fields(l);
        ASSERT_EQ(f.size(), 4u) << l;
        EXPECT_EQ(f[0], "Error Notification from CompanyNotSet QRN (#000000)");
        EXPECT_EQ(f[1], "");
        EXPECT_EQ(f[2], "");
        // The line holds the subject, two empty fields and the body path, which begins with the
        // fake clock's seconds. The body is a regular file with mode 0600.
        EXPECT_EQ(f[3].rfind(root.at("/tmp/error_1420632"), 0), 0u) << f[3];
        struct stat st;
        ASSERT_EQ(lstat(f[3].c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        bodies.push_back(tt::readFile(f[3]));
    }
    EXPECT_EQ(lines[0].substr(lines[0].rfind('/')), "/error_14206320171234560");
    std::string expect0 = "The following error was logged on QRN # 000000\n\n\tComponent: " +
                          std::string(program_invocation_short_name) +
                          "\n\tTime: 2015-01-07 12:00:17\n\tPriority: ERR \n\n\t\"failure 0\"\n\n";
    EXPECT_EQ(bodies[0], expect0);
    EXPECT_EQ(bodies[1].find("Rate limiter"), std::string::npos);
    EXPECT_NE(bodies[2].find("\t\"failure 2\"\n\nRate limiter activated (no more than 3 alerts within 10 seconds)\n\n"),
              std::string::npos);

    /* Ten seconds after the window start a new window opens. */
    clock.advanceSec(6);
    sendEmailAlert(GWLOG_CRIT, "later", "after the window");
    ASSERT_TRUE(reader.waitLines(4));
    EXPECT_EQ(bodyFiles(root).size(), 4u);
    EXPECT_NE(tt::readFile(fields(reader.lines()[3])[3]).find("Priority: CRIT"), std::string::npos);
}

TEST_F(Alerts, CompanyNameComesFromTheConfiguration)
{
    root.writeConfig("companyName=Acme Ltd\n");
    configReadFile();
    std::string fifo = root.at("/tmp/mailerfifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MailerReader reader(fifo);
    sendEmailAlert(GWLOG_WARNING, "t", "m");
    ASSERT_TRUE(reader.waitLines(1));
    EXPECT_EQ(fields(reader.lines()[0])[0], "Error Notification from Acme Ltd QRN (#000000)");
}

TEST_F(Alerts, NoMailServiceDropsTheAlertWithoutWaiting)
{
    /* No FIFO at all. */
    sendEmailAlert(GWLOG_ERR, "t", "m");
    EXPECT_TRUE(bodyFiles(root).empty());
    /* A FIFO nobody reads: opening must not hang. */
    std::string fifo = root.at("/tmp/mailerfifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto t0 = std::chrono::steady_clock::now();
    sendEmailAlert(GWLOG_ERR, "t", "m");
    // sendEmailAlert must return within 3 s even though nothing has the FIFO open for reading.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(bodyFiles(root).empty());
    /* A regular file in the FIFO's place is not written to. */
    unlink(fifo.c_str());
    tt::writeFile(fifo, "");
    sendEmailAlert(GWLOG_ERR, "t", "m");
    EXPECT_EQ(tt::readFile(fifo), "");
    EXPECT_TRUE(bodyFiles(root).empty());
    /* Dropped alerts do not use up the window. */
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MailerReader reader(fifo);
    // The three dropped alerts above did not count, so all three of these arrive.
    for (int i = 0; i < 3; i++)
        sendEmailAlert(GWLOG_ERR, "t", "m");
    EXPECT_TRUE(reader.waitLines(3));
}

TEST_F(Alerts, APlantedLinkAtTheBodyNameIsReplacedNotFollowed)
{
    std::string fifo = root.at("/tmp/mailerfifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string target = root.at("/tmp/victim");
    tt::writeFile(target, "precious");
    std::string body = root.at("/tmp/error_14206320171234560");
    // A symlink to victim sits at exactly the name the first alert uses. The alert must replace it
    // with its own regular file and leave victim's contents alone.
    ASSERT_EQ(symlink(target.c_str(), body.c_str()), 0);
    MailerReader reader(fifo);
    sendEmailAlert(GWLOG_ERR, "t", "m");
    ASSERT_TRUE(reader.waitLines(1));
    EXPECT_EQ(tt::readFile(target), "precious");
    struct stat st;
    ASSERT_EQ(lstat(body.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(tt::readFile(body).find("\"m\""), std::string::npos);
}

} // namespace
