#pragma once
// Failures of the Azure Storage layer. No message ever holds an account key,
// a SAS, a token or a URL's query: what a service's answer adds to one is masked
// (util/credentials) against every credential this process is configured with.

#include <stdexcept>
#include <string>

#include "tovik/util/credentials.h"

namespace tovik::azure {

// Settings that cannot describe a storage account or a credential: a
// malformed connection string, a SAS without signature, a missing endpoint.
class AzureConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A request the service answered with an error status, or that got no answer.
class AzureError : public std::runtime_error {
 public:
  // status 0: no HTTP response arrived.
  AzureError(const std::string& message, int status = 0, std::string error_code = {})
      : std::runtime_error(util::credentials::Mask().text(message)),
        status_(status),
        error_code_(std::move(error_code)) {}
  int status() const { return status_; }
  // The service's "x-ms-error-code" (e.g. "BlobNotFound"), or empty.
  const std::string& error_code() const { return error_code_; }

 private:
  int status_;
  std::string error_code_;
};

// A conditional write refused because the blob is no longer as the condition
// requires: another writer replaced it (If-Match: ConditionNotMet), or created
// it (If-None-Match: BlobAlreadyExists). A refusal for any other reason (a
// lease above all) is another error.
class BlobConditionFailed : public AzureError {
 public:
  using AzureError::AzureError;
};

// A request refused over a blob's lease: another writer holds one
// (LeaseAlreadyPresent, LeaseIdMissing, LeaseIdMismatchWithBlobOperation), or
// the lease this writer named has ended (LeaseLost, LeaseNotPresentWith...).
// Never a sign that the blob's content changed.
class BlobLeaseRefused : public AzureError {
 public:
  using AzureError::AzureError;
};

// A success answer longer than the call allowed (StorageCall::max_response_bytes); the rest of it
// was not read.
class AzureAnswerTooLarge : public AzureError {
 public:
  using AzureError::AzureError;
};

// No source of the credential chain produced a usable token.
class CredentialError : public std::runtime_error {
 public:
  explicit CredentialError(const std::string& message) : std::runtime_error(util::credentials::Mask().text(message)) {}
};

}  // namespace tovik::azure
