/*
 * Runs each keychain operation as an asynchronous QtKeychain job and reports its outcome through
 * `done`. The operations follow the same steps: NewJob prepares the job, the finished handler is
 * connected, and start comes last, so that no result can arrive unheard.
 */
#include "desktop/shell/keychain.h"

#include <qt6keychain/keychain.h>

namespace ostrel::desktop {
namespace {

template <typename JobType>
JobType* NewJob(const std::string& service, const std::string& key) {
  auto* job = new JobType(QString::fromStdString(service));
  // The job deletes itself once it has finished, so nothing here owns it and the handlers must not
  // keep the pointer.
  job->setAutoDelete(true);
  // Without a keychain the job then fails instead of storing the secret in plain text.
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  return job;
}

Error KeychainError(const QKeychain::Job& job) { return Error(job.errorString().toStdString()); }

}  // namespace

void Keychain::Get(const std::string& key,
                   std::function<void(Result<std::optional<std::string>>)> done) {
  auto* job = NewJob<QKeychain::ReadPasswordJob>(service_, key);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(j);
    // A missing entry is an answer, not a failure: it gives an empty optional, so it must be
    // tested before the general error check.
    if (read->error() == QKeychain::EntryNotFound) return done(std::optional<std::string>());
    if (read->error() != QKeychain::NoError) return done(Fail(KeychainError(*read)));
    done(std::optional<std::string>(read->textData().toStdString()));
  });
  job->start();
}

void Keychain::Set(const std::string& key, const std::string& value,
                   std::function<void(Result<void>)> done) {
  auto* job = NewJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(QString::fromStdString(value));
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
    if (j->error() != QKeychain::NoError) return done(Fail(KeychainError(*j)));
    done({});
  });
  job->start();
}

void Keychain::Delete(const std::string& key, std::function<void(Result<void>)> done) {
  auto* job = NewJob<QKeychain::DeletePasswordJob>(service_, key);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
    if (j->error() != QKeychain::NoError && j->error() != QKeychain::EntryNotFound) {
      return done(Fail(KeychainError(*j)));
    }
    done({});
  });
  job->start();
}

}  // namespace ostrel::desktop
