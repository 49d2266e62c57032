#pragma once

// The sandbox's media host: an HTTPS host on loopback, which the sandbox's media connection
// ("media_conn") names from the moment it starts, so that the clients upload their media to it
// and download from it. The sandbox's own devices upload and download through it too: how a
// contact sends a photo, and how a test sees the bytes that a client uploaded. It records the
// downloads that it answers and the blobs that the clients delete.
//
//   auto store = Must(MediaStore::Start(*sandbox, *authority));
//   Bytes photo = Must(store->Download(ctx, message));

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/media/media.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/sandbox.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::sandbox {

class MediaStore {
 public:
  // Answers the sandbox's media connection queries with its own host. `authority` must outlive
  // the result.
  static Result<std::unique_ptr<MediaStore>> Start(Sandbox& sandbox,
                                                   const test::TestAuthority& authority);
  ~MediaStore();
  MediaStore(const MediaStore&) = delete;
  MediaStore& operator=(const MediaStore&) = delete;

  // Encrypts and uploads as a device does; the answer names the blob for a message.
  Result<tamsel::UploadResponse> Upload(const Context& ctx, ByteView plaintext,
                                        tamsel::MediaType type) const;
  // The plaintext of the first media of `message`, downloaded and checked as a device does.
  Result<Bytes> Download(const Context& ctx, const WAWebProtobufsE2E::Message& message) const;

  // The blobs' paths, without their queries, as the clients deleted them.
  std::vector<std::string> deleted() const;
  // Downloads the host has answered.
  int downloads() const;

 private:
  struct Blobs;
  class Connection;

  MediaStore(const test::TestAuthority& authority, std::shared_ptr<Blobs> blobs,
             std::unique_ptr<test::MediaHost> host);

  const test::TestAuthority& authority_;
  const std::shared_ptr<Blobs> blobs_;
  const std::unique_ptr<test::MediaHost> host_;  // last: stops before the rest goes
};

}  // namespace ostrel::sandbox
