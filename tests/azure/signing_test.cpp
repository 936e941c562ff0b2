// Shared Key signing against the service's published examples, and
// connection strings that must parse or be refused without echoing a secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tovik/azure/connection_string.h"
#include "tovik/azure/errors.h"
#include "tovik/azure/shared_key.h"

namespace tovik::azure {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Pins the exact text that Shared Key signing produces, the HMAC over that text, and the reading
// of connection strings and account URLs. The signing tests fill a SignedRequest with method,
// path, query pairs and header pairs, then compare whole strings, so a single missing newline
// fails. The parsing tests go the other way, from text to account fields, or to an
// AzureConfigError whose message must not repeat the key. No test shares state with another. A
// ResourceCase is one row of the first test, and its label names the row when it fails.
struct ResourceCase {
  const char* label;
  SignedRequest request;
  const char* expected;
};

TEST(SharedKeySigning, CanonicalizedResourceFollowsThePublishedExamples) {
  // The query pairs are given out of order on purpose: restype comes before comp, yet the result
  // must start with comp. Three separate include pairs must become one line with their values
  // sorted and joined by commas.
  const ResourceCase cases[] = {
      {"container metadata",
       {"GET", "/mycontainer", {{"restype", "container"}, {"comp", "metadata"}}, {}},
       "/myaccount/mycontainer\ncomp:metadata\nrestype:container"},
      {"repeated parameter values sorted and joined",
       {"GET",
        "/mycontainer",
        {{"restype", "container"},
         {"comp", "list"},
         {"include", "snapshots"},
         {"include", "metadata"},
         {"include", "uncommittedblobs"}},
        {}},
       "/myaccount/mycontainer\ncomp:list\ninclude:metadata,snapshots,uncommittedblobs\nrestype:container"},
      {"names lower-cased", {"GET", "/c/b", {{"Timeout", "20"}}, {}}, "/myaccount/c/b\ntimeout:20"},
      {"emulator path keeps the account twice",
       {"GET", "/myaccount/mycontainer", {}, {}},
       "/myaccount/myaccount/mycontainer"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalized_resource("myaccount", c.request), c.expected) << c.label;
}

// The path already begins with the account name, and the account is still put in front of it, so
// /myaccount/mycontainer is signed as /myaccount/myaccount/mycontainer.
TEST(SharedKeySigning, BlobStringToSignMatchesThePublishedEmulatorExample) {
  const SignedRequest request{"GET",
                              "/myaccount/mycontainer",
                              {{"restype", "container"}, {"comp", "metadata"}, {"timeout", "20"}},
                              {{"x-ms-version", "2009-09-19"}, {"x-ms-date", "Sun, 11 Oct 2009 21:49:13 GMT"}}};
  // Twelve newlines follow the verb: one ends its own line and eleven stand for the standard
  // headers, which are all empty here. The x-ms- headers come next, sorted by name although the
  // request lists the version first.
  EXPECT_EQ(blob_string_to_sign("myaccount", request),
            "GET\n\n\n\n\n\n\n\n\n\n\n\n"
            "x-ms-date:Sun, 11 Oct 2009 21:49:13 GMT\nx-ms-version:2009-09-19\n"
            "/myaccount/myaccount/mycontainer\ncomp:metadata\nrestype:container\ntimeout:20");
}

TEST(SharedKeySigning, BlobStringToSignPlacesStandardHeadersAndDropsZeroLength) {
  // The path must be signed still percent-encoded, so %20 stays as it is. X-MS-Date is written in
  // capitals to show that header names are lower-cased before they are picked out and sorted.
  const SignedRequest put{"PUT",
                          "/c/a%20b",
                          {},
                          {{"Content-Length", "11"},
                           {"Content-Type", "application/octet-stream"},
                           {"x-ms-blob-type", "BlockBlob"},
                           {"X-MS-Date", "D"}}};
  // Position carries the meaning here, since standard headers are signed without names: the length
  // 11 is on line four and the content type on line six.
  EXPECT_EQ(blob_string_to_sign("acct", put),
            "PUT\n\n\n11\n\napplication/octet-stream\n\n\n\n\n\n\nx-ms-blob-type:BlockBlob\nx-ms-date:D\n/acct/c/a%20b");
  // A Content-Length of 0 is signed as an empty line, not as the digit. With no x-ms- header
  // either, the resource follows straight after the twelve newlines.
  const SignedRequest empty{"PUT", "/c", {}, {{"Content-Length", "0"}}};
  EXPECT_EQ(blob_string_to_sign("acct", empty), "PUT\n\n\n\n\n\n\n\n\n\n\n\n/acct/c");
}

TEST(SharedKeySigning, TableStringToSignFollowsThePublishedForm) {
  // The table form has just verb, MD5, content type, date and resource. With no Date header in the
  // request, the value of x-ms-date fills the date line.
  const SignedRequest tables{"GET", "/Tables", {}, {{"x-ms-date", "Sun, 11 Oct 2009 19:52:39 GMT"}}};
  EXPECT_EQ(table_string_to_sign("testaccount1", tables), "GET\n\n\nSun, 11 Oct 2009 19:52:39 GMT\n/testaccount1/Tables");
  // Of the query, only comp reaches the table resource, as ?comp=acl on the same line. The timeout
  // is left out, whereas the blob form signs it.
  const SignedRequest acl{"PUT",
                          "/mytable",
                          {{"comp", "acl"}, {"timeout", "5"}},
                          {{"Content-Type", "application/xml"}, {"Date", "Mon, 12 Oct 2009 08:00:00 GMT"}}};
  EXPECT_EQ(table_string_to_sign("acct", acl),
            "PUT\n\napplication/xml\nMon, 12 Oct 2009 08:00:00 GMT\n/acct/mytable?comp=acl");
}

TEST(SharedKeySigning, HmacMatchesTheKnownAnswer) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmac_sha256_base64("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // The key argument is the raw key, four bytes here, and not its base64 text. This matches the
  // parser, which hands out account_key already decoded.
  EXPECT_EQ(authorization_header("acct", "Jefe", "what do ya want for nothing?"),
            "SharedKey acct:W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

TEST(SharedKeySigning, DateIsRfc1123) {
  // The clock moves, so only the shape can be checked. The day must have two digits, with a
  // leading zero early in the month.
  EXPECT_THAT(rfc1123_now(), ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                     "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
}

TEST(ConnectionString, EndpointsComeFromTheStringOrTheAccount) {
  const auto cloud = parse_connection_string(
      "DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=c2VjcmV0;EndpointSuffix=core.windows.net");
  EXPECT_EQ(cloud.account_name, "acme");
  // c2VjcmV0 is base64 for "secret", so the field holds decoded bytes, ready to be used as the
  // HMAC key.
  EXPECT_EQ(cloud.account_key, "secret");
  // No endpoint is given, so each one is put together from protocol, account name, service and
  // suffix.
  EXPECT_EQ(cloud.blob_endpoint, "https://acme.blob.core.windows.net");
  EXPECT_EQ(cloud.table_endpoint, "https://acme.table.core.windows.net");

  // Key names match in any case, spaces around name and value are dropped, and an endpoint loses
  // its final slash. Explicit endpoints are used as given, so no suffix is needed.
  const auto emulator = parse_connection_string(
      " accountname=dev ; AccountKey=c2VjcmV0==;BlobEndpoint=http://127.0.0.1:1/dev/;TableEndpoint=http://127.0.0.1:2/dev");
  EXPECT_EQ(emulator.blob_endpoint, "http://127.0.0.1:1/dev");
  EXPECT_EQ(emulator.table_endpoint, "http://127.0.0.1:2/dev");

  // Only the first '=' of a segment separates name from value, since the signature text has more
  // of them. The leading '?' goes, the %3D stays encoded, and no AccountName is required.
  const auto sas = parse_connection_string(
      "BlobEndpoint=https://acme.blob.core.windows.net;SharedAccessSignature=?sv=2021-08-06&sig=abc%3D");
  EXPECT_EQ(sas.sas, "sv=2021-08-06&sig=abc%3D");
  EXPECT_FALSE(sas.account_key);
}

TEST(ConnectionString, BadInputIsRefusedWithoutEchoingSecrets) {
  // Each message is a fragment to look for in the error text. Segments count from 1, so a bare
  // AccountKey after AccountName=acme is segment 2.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"AccountName=acme;AccountKey", "segment 2 is not Key=Value"},
      {"", "it is empty"},
      {"AccountName=acme;AccountKey=!!not-base64!!", "AccountKey is not base64"},
      {"AccountName=acme", "neither AccountKey nor SharedAccessSignature"},
      {"AccountKey=c2VjcmV0;BlobEndpoint=https://x.example", "AccountKey needs AccountName"},
      {"BlobEndpoint=https://x.example;SharedAccessSignature=sv=1&se=2", "has no signature"},
      {"AccountName=a;AccountKey=c2VjcmV0;DefaultEndpointsProtocol=ftp", "must be https or http"},
      {"AccountName=a;AccountKey=c2VjcmV0;BlobEndpoint=127.0.0.1:1/a", "BlobEndpoint must start with https://"},
      {"UseDevelopmentStorage=true", "UseDevelopmentStorage is not supported"},
  };
  for (const auto& c : cases) {
    try {
      parse_connection_string(c.text);
      // ADD_FAILURE records the accepted text and lets the remaining rows run.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const AzureConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
      // Several rows carry a well-formed key beside an unrelated mistake, so an error that quoted
      // its whole input would be caught here. The next check does the same for the key that fails
      // to decode.
      EXPECT_THAT(e.what(), Not(HasSubstr("c2VjcmV0"))) << c.text;
      EXPECT_THAT(e.what(), Not(HasSubstr("not-base64"))) << c.text;
    }
  }
}

TEST(ConnectionString, AccountUrlNamesBothServicesAndLosesItsQuery) {
  // The account name is the first label of the host, and the table endpoint is derived from the
  // blob one by changing the service label. The query, signature included, must not end up in
  // either endpoint.
  const auto account = account_from_url("https://acme.blob.core.windows.net/?sv=x&sig=secret", Service::Blob);
  EXPECT_EQ(account.account_name, "acme");
  EXPECT_EQ(account.blob_endpoint, "https://acme.blob.core.windows.net");
  EXPECT_EQ(account.table_endpoint, "https://acme.table.core.windows.net");
  // A host without a scheme is refused, not completed with a default one.
  EXPECT_THROW(account_from_url("acme.blob.core.windows.net", Service::Blob), AzureConfigError);
  // Both the query and the fragment are cut, which leaves a URL that can be shown without its
  // signature.
  EXPECT_EQ(redact_url("https://h/c/b?sig=secret#x"), "https://h/c/b");
}

}  // namespace
}  // namespace tovik::azure
