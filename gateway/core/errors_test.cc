/*
 * Pins the exact texts, statuses and bodies that errors produce, since clients and logs see them
 * literally. The tests run against the real process-wide table, so a code registered here stays
 * registered for the rest of the process.
 */
#include "gateway/core/errors.h"

#include <gtest/gtest.h>

#include "base/sql/connection.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

TEST(AppError, TextNamesCodeMessageAndCauseWhichStillMatches) {
  static constexpr ErrorKind kDown{"down"};
  const Error error = NewBaseErrorWithCause("EXTERNAL_SERVICE_ERROR", "send failed", Error(kDown));
  EXPECT_EQ(error.text(), "EXTERNAL_SERVICE_ERROR: send failed (caused by: down)");
  // The match has to pass through both the added wrapping and the application error to reach the
  // cause.
  EXPECT_TRUE(error.Wrap("failed to send message").Is(kDown));
  EXPECT_EQ(NewBaseError("NOT_FOUND", "gone").text(), "NOT_FOUND: gone");
}

TEST(MapErrorToHttp, AnswersTheOutermostApplicationError) {
  RegisterErrorCodes({{"TWICE", 418}});
  // The second registration replaces the first, so the TWICE case below expects 429 and not 418.
  RegisterErrorCodes({{"TWICE", 429}});
  // Wrapping text such as "inner" and "outer" must not show up in the body. FORBIDDEN caused by
  // NOT_FOUND answers 403, as the outer code decides. PANIC is not in the table and gets its 500
  // from the fallback.
  const struct {
    Error error;
    int status;
    std::string_view body;
  } kCases[] = {
      {NewBaseError("NOT_FOUND", "channel not found"), 404,
       "{\"code\":\"NOT_FOUND\",\"message\":\"channel not found\"}\n"},
      {MakeAppError({.code = "VALIDATION_FAILED",
                     .message = "validation failed",
                     .details = {R"([{"field":"Text"}])"}}),
       400,
       "{\"code\":\"VALIDATION_FAILED\",\"message\":\"validation "
       "failed\",\"details\":[{\"field\":\"Text\"}]}\n"},
      {NewBaseError("UNAUTHORIZED", "<a & b>").Wrap("inner").Wrap("outer"), 401,
       "{\"code\":\"UNAUTHORIZED\",\"message\":\"\\u003ca \\u0026 b\\u003e\"}\n"},
      {NewBaseErrorWithCause("FORBIDDEN", "outer", NewBaseError("NOT_FOUND", "inner")), 403,
       "{\"code\":\"FORBIDDEN\",\"message\":\"outer\"}\n"},
      {NewBaseError("PANIC", "internal server error"), 500,
       "{\"code\":\"PANIC\",\"message\":\"internal server error\"}\n"},
      {NewBaseError("TWICE", "again"), 429, "{\"code\":\"TWICE\",\"message\":\"again\"}\n"},
      // The database's own failures that a client can act on: nothing was stored, try again.
      {Error(sql::kErrBusy, "database is locked").Wrap("begin"), 500,
       "{\"code\":\"DATABASE_ERROR\",\"message\":\"the database is busy: another program holds "
       "its write lock\"}\n"},
      {Error(sql::kErrFull, "disk I/O error").Wrap("commit"), 500,
       "{\"code\":\"DATABASE_ERROR\",\"message\":\"the disk is full: nothing was stored\"}\n"},
  };
  for (const auto& c : kCases) {
    const ErrorReply reply = MapErrorToHttp(c.error);
    EXPECT_EQ(reply.status, c.status) << c.error.text();
    // Compares the whole body, including the closing line feed and the escapes for angle brackets
    // and ampersands.
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(StatusForCode(""), 500);
}

TEST(MapErrorToHttp, HidesAndLogsAnyOtherError) {
  // Has to exist before the mapper runs, as the log line is written during that call.
  const test::LogCapture log;
  const ErrorReply reply = MapErrorToHttp(Error("disk on fire"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            "{\"code\":\"INTERNAL_ERROR\",\"message\":\"an unexpected error occurred\"}\n");
  EXPECT_TRUE(log.Contains("unhandled error in HTTP mapper error=disk on fire"));
}

}  // namespace
}  // namespace ostrel::gateway
