#pragma once
// Test certificate authority, made fresh for each test run.
#include <string>

namespace broker {

// Writes into dir: ca.pem (the test CA), cert.pem and key.pem (a server
// certificate for `name` signed by it) and other-ca.pem (a CA that signed
// nothing here). Answers an error text, empty on success.
std::string MakeTestCerts(const std::string& dir, const std::string& name);

}  // namespace broker
