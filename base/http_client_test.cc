/*
 * Runs the HTTP client against real servers on the loopback address and checks what each side saw.
 * A test gives Serve a handler that plays the remote end, sends requests through a Client, and
 * compares the Response, or the kind and text of the error, with what the handler did. Proxy and
 * certificate settings are also read from the environment, which the whole process shares, so the
 * tests that set those variables build their clients afterwards and unset the variables at the
 * end. HTTPS needs a separate process, which TlsServer starts and ends.
 */
#include "base/http_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/sync.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/http_test_server.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace ostrel::http {
namespace {

using test::FailsWith;
using test::HttpReply;
using test::HttpRequestSeen;
using test::HttpTestServer;
using test::Must;

// The caller owns the server and must hold the pointer for as long as it sends requests.
std::unique_ptr<HttpTestServer> Serve(HttpTestServer::Handler handler) {
  return Must(HttpTestServer::Start(std::move(handler)));
}

// Answers with what it was sent: the method, the target and the body, and the headers as its own.
HttpReply Echo(const HttpRequestSeen& request) {
  // 201 rather than the usual 200 shows that the status really came from the server.
  HttpReply reply{.status = 201,
                  .body = request.method + " " + request.target + " " + request.body};
  // The prefix keeps the request's headers apart from those of the reply itself: x-owner-id comes
  // back as x-seen-x-owner-id.
  for (const Header& header : request.headers)
    reply.headers.push_back({"x-seen-" + header.name, header.value});
  return reply;
}

TEST(HttpClientTest, SendsHeadersAndBodyAndKeepsTheConnection) {
  const auto server = Serve(Echo);
  const Client client({.default_headers = {{"x-owner-id", "local"}}});

  ASSERT_OK_AND_ASSIGN(const Response response,
                       client.Do({}, {.method = "POST",
                                      .url = server->Url("/a?b=c"),
                                      .headers = {{"api-version", "v1"}, {"x-empty", ""}},
                                      .body = "hello"}));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "POST /a?b=c hello");
  // The lookup ignores letter case, and a default header travels along with those of the request.
  EXPECT_EQ(*response.Header("X-SEEN-X-OWNER-ID"), "local");
  EXPECT_EQ(*response.Header("x-seen-api-version"), "v1");
  EXPECT_EQ(*response.Header("x-seen-x-empty"), "");
  // Null means that the server saw no Expect header, so the client adds none to a POST. A header
  // sent with an empty value is different: it is found, and holds "".
  EXPECT_EQ(response.Header("x-seen-expect"), nullptr);

  // No method is given, so GET is sent; the empty body leaves the space at the end of the echo.
  ASSERT_OK_AND_ASSIGN(const Response again, client.Do({}, {.url = server->Url("/b")}));
  EXPECT_EQ(again.body, "GET /b ");
  // Two exchanges over one connection prove that the client reused it.
  EXPECT_EQ(server->connections(), 1);
}

TEST(HttpClientTest, StreamsBodiesBothWays) {
  const auto server = Serve([](const HttpRequestSeen& request) {
    if (request.target == "/missing") return HttpReply{.status = 404, .body = "no such thing"};
    return HttpReply{.body = request.body + request.body};
  });
  const Client client;
  int pieces = 0;
  // Gives one byte a call, "a", "b", "c", and then 0, which ends the body. The count lives outside
  // the lambda, so the reader serves a single upload.
  const BodyReader reader = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    if (pieces == 3) return 0;
    buffer[0] = static_cast<std::uint8_t>('a' + pieces++);
    return 1;
  };
  std::string received;
  const BodyWriter writer = [&](ByteView piece) -> Result<void> {
    received.append(AsText(piece));
    return {};
  };

  // Without a size the upload goes chunked.
  ASSERT_OK_AND_ASSIGN(
      const Response response,
      client.Stream({}, {.method = "PUT", .url = server->Url("/"), .body_reader = reader}, writer));
  EXPECT_EQ(response.status, 200);
  // The server doubles the uploaded "abc". What went to the writer is not held in the response as
  // well.
  EXPECT_EQ(received, "abcabc");
  EXPECT_EQ(response.body, "");

  // The body of this 404 lands in the response instead of the writer, so an error page does not
  // mix with the wanted content.
  ASSERT_OK_AND_ASSIGN(const Response missing,
                       client.Stream({}, {.url = server->Url("/missing")}, writer));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such thing");
  EXPECT_EQ(received, "abcabc");

  // An error from the writer ends the exchange and comes back behind the method and URL.
  const BodyWriter refusing = [](ByteView) -> Result<void> { return Fail("disk full"); };
  EXPECT_EQ(test::ErrorText(client.Stream(
                {}, {.method = "POST", .url = server->Url("/x"), .body = "z"}, refusing)),
            "POST " + server->Url("/x") + ": disk full");
}

TEST(HttpClientTest, FollowsRedirectsOnlyToHttp) {
  const auto server = Serve([](const HttpRequestSeen& request) {
    if (request.target == "/to") return HttpReply{.body = "arrived"};
    // "/to" is relative, so the client has to resolve it against the request's URL before it can
    // follow it.
    const std::string where = request.target == "/ftp" ? "ftp://127.0.0.1/x" : "/to";
    return HttpReply{.status = 302, .headers = {{"Location", where}}};
  });
  const Client client;

  ASSERT_OK_AND_ASSIGN(const Response followed, client.Do({}, {.url = server->Url("/from")}));
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, server->Url("/to"));

  // With following turned off the 302 itself is the result, and its Location is left as the server
  // wrote it.
  ASSERT_OK_AND_ASSIGN(const Response kept,
                       client.Do({}, {.url = server->Url("/from"), .follow_redirects = false}));
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(*kept.Header("location"), "/to");

  // Here the first URL is acceptable and only the redirect's target is refused. The next two fail
  // on the URL as given: one for its scheme, one for the space in its host.
  EXPECT_TRUE(FailsWith(client.Do({}, {.url = server->Url("/ftp")}), kErrInvalidRequest));
  EXPECT_TRUE(FailsWith(client.Do({}, {.url = "file:///etc/passwd"}), kErrInvalidRequest));
  EXPECT_TRUE(FailsWith(client.Do({}, {.url = "http://exa mple"}), kErrInvalidRequest));
}

TEST(HttpClientTest, RefusesWhatCouldChangeTheRequest) {
  const Client client;
  // The line break would start a second header, x-b; a name with a space or no characters is no
  // header name. An attempt to connect that failed would give kErrTransfer, so kErrInvalidRequest
  // shows that the refusal comes first.
  for (const Header& header : {Header{"x-a", "1\r\nx-b: 2"}, Header{"x a", "1"}, Header{"", "1"}}) {
    EXPECT_TRUE(FailsWith(client.Do({}, {.url = "http://127.0.0.1:1/", .headers = {header}}),
                          kErrInvalidRequest))
        << header.name;
  }
  // The space would end the method early and make /x the target.
  EXPECT_TRUE(FailsWith(client.Do({}, {.method = "GET /x", .url = "http://127.0.0.1:1/"}),
                        kErrInvalidRequest));
}

TEST(HttpClientTest, BoundsTheBodyHeldInMemory) {
  const auto server = Serve([](const HttpRequestSeen&) { return HttpReply{.body = "0123456789"}; });
  const Client client;
  // The limit is inclusive: ten bytes fit a limit of 10, while 9 gives an error and not a
  // shortened body.
  EXPECT_OK(client.Do({}, {.url = server->Url(), .max_body_bytes = 10}));
  EXPECT_TRUE(FailsWith(client.Do({}, {.url = server->Url(), .max_body_bytes = 9}), kErrTooLarge));
}

TEST(HttpClientTest, SaysWhenTheBodyIsCutOff) {
  const auto server = Serve(
      [](const HttpRequestSeen&) { return HttpReply{.body = "0123456789", .cut_short = true}; });
  const auto cut = Client().Do({}, {.url = server->Url()});
  // One error answers to both kinds, so a caller that checks only for kErrTransfer also catches a
  // body cut short.
  EXPECT_TRUE(FailsWith(cut, kErrBodyCut));
  EXPECT_TRUE(FailsWith(cut, kErrTransfer));
}

TEST(HttpClientTest, EndsByTimeoutDeadlineOrCancellation) {
  // Declared before the server, whose handler refers to it, so that it is destroyed after the
  // server.
  OneShot<bool> asked;
  const auto server = Serve([&](const HttpRequestSeen&) {
    asked.Set(true);
    return HttpReply{.never_answer = true};
  });
  const Client client;
  const Request request{.url = server->Url("/silent")};

  // The request's own timeout and the context's deadline are equally long here but give different
  // kinds, which tells a caller whose limit ran out.
  Request bounded = request;
  bounded.timeout = 20ms;
  EXPECT_TRUE(FailsWith(client.Do({}, bounded), kErrTimeout));
  EXPECT_TRUE(FailsWith(client.Do(Context().WithTimeout(20ms), request), kErrDeadlineExceeded));

  CancelScope scope;
  // Do blocks this thread, so the cancellation has to come from another. The jthread is declared
  // after the scope and therefore joins before the scope is destroyed.
  std::jthread canceller([&] {
    (void)asked.Wait({});
    scope.Cancel();
  });
  EXPECT_TRUE(FailsWith(client.Do(scope.context(), request), kErrCanceled));
}

TEST(HttpClientTest, ReportsAFailedExchangeWithoutTheSecretsOfTheUrl) {
  const Client client;
  const std::uint16_t port = test::FreePort();
  const auto result =
      client.Do({}, {.url = fmt::format("http://user:pw@127.0.0.1:{}/p?token=1", port)});
  EXPECT_TRUE(FailsWith(result, kErrTransfer));
  // User, password and query are gone, while method, host, port and path remain. Only the start is
  // compared, as the reason that follows can vary between systems.
  EXPECT_TRUE(test::ErrorText(result).starts_with(fmt::format("GET http://127.0.0.1:{}/p: ", port)))
      << test::ErrorText(result);
}

TEST(HttpClientTest, DownloadsWholeOrNotAtAll) {
  const auto server = Serve([](const HttpRequestSeen& request) {
    if (request.target == "/gone") return HttpReply{.status = 410, .body = "gone"};
    return HttpReply{.body = "content"};
  });
  const test::TempDir folder;
  const std::string path = folder / "file";
  const Client client;

  ASSERT_OK(client.Download({}, {.url = server->Url("/file")}, path));
  EXPECT_EQ(Must(ReadFile(path)), "content");

  // Known content in place first shows whether a failed download touches the file.
  ASSERT_OK(WriteFile(path, "earlier"));
  const auto gone = client.Download({}, {.url = server->Url("/gone")}, path);
  ASSERT_TRUE(FailsWith(gone, kErrStatus));
  // The error carries the whole response, so a caller can still read the server's explanation.
  ASSERT_NE(gone.error().As<Response>(), nullptr);
  EXPECT_EQ(gone.error().As<Response>()->body, "gone");
  EXPECT_EQ(Must(ReadFile(path)), "earlier");
  // A single entry means that no partial file was left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(HttpClientTest, TakesTheEnvironmentsProxyUnlessToldNone) {
  // A client sends a proxy the full URL as the target, which is how the reply shows the route
  // taken. The no_proxy variables are cleared because they could exempt 127.0.0.1.
  const auto proxy = Serve([](const HttpRequestSeen& request) {
    return HttpReply{.body = "proxied " + request.target};
  });
  const auto server = Serve([](const HttpRequestSeen&) { return HttpReply{.body = "direct"}; });
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy->Url().c_str(), 1);

  ASSERT_OK_AND_ASSIGN(const Response via, Client().Do({}, {.url = server->Url("/x")}));
  EXPECT_EQ(via.body, "proxied " + server->Url("/x"));
  // http_proxy is still set, so a direct answer shows that the client's own option wins.
  ASSERT_OK_AND_ASSIGN(const Response direct,
                       Client({.proxy = ""}).Do({}, {.url = server->Url("/x")}));
  EXPECT_EQ(direct.body, "direct");
  ::unsetenv("http_proxy");
}

// A TLS server of the openssl tool, trusted only through the certificate it was given.
class TlsServer {
 public:
  explicit TlsServer(const test::TempDir& folder)
      : port_(test::FreePort()), certificate_(folder / "cert.pem") {
    // The certificate signs itself, so it can serve as its own ca_file. It names the IP address
    // because Url() uses that and not localhost, and -nodes leaves the key without a passphrase to
    // prompt for.
    const std::string make_certificate = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        folder / "key.pem", certificate_);
    EXPECT_EQ(std::system(make_certificate.c_str()), 0);
    // Named locals, because argv keeps pointers into them until the spawn.
    const std::string port = std::to_string(port_);
    const std::string key = folder / "key.pem";
    const char* argv[] = {"openssl", "s_server",   "-quiet", "-www",
                          "-accept", port.c_str(), "-cert",  certificate_.c_str(),
                          "-key",    key.c_str(),  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Returns an error number, and returns before the server listens, so users must retry their
    // first request.
    EXPECT_EQ(posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waiting after the kill reaps the child, which would otherwise stay as a zombie.
  ~TlsServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string Url() const { return fmt::format("https://127.0.0.1:{}/", port_); }
  const std::string& certificate() const { return certificate_; }

 private:
  std::uint16_t port_;
  std::string certificate_;
  pid_t pid_ = 0;
};

TEST(HttpClientTest, TrustsTheGivenCertificatesOrTheEnvironments) {
  const test::TempDir folder;
  const TlsServer server(folder);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  const Client trusting({.ca_file = server.certificate()});
  // Refused connections count as "not yet" until openssl accepts them.
  ASSERT_TRUE(test::Eventually([&] {
    const auto answer = trusting.Do({}, {.url = server.Url()});
    return answer && answer->status == 200;
  }));

  // The server is known to answer by now, so this failure comes from the missing trust and not
  // from a slow start.
  EXPECT_TRUE(FailsWith(Client().Do({}, {.url = server.Url()}), kErrTransfer));
  ::setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
  EXPECT_OK(Client().Do({}, {.url = server.Url()}));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(HttpClientTest, RedactsUserQueryAndFragment) {
  // An "@" after the first slash belongs to the path and stays; a text without a scheme still
  // loses its query.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pw@host:1/p/q?t=1#f", "https://host:1/p/q"},
      {"http://host?x=1", "http://host"},
      {"http://host/a@b", "http://host/a@b"},
      {"no scheme?x", "no scheme"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(RedactUrl(url), redacted) << url;
}

}  // namespace
}  // namespace ostrel::http
