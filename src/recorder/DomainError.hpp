#pragma once
#include <stdexcept>
#include <string>

namespace vorlet {

// An error the program makes itself: a domain, a code and a description;
// what() is the description.
class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

}  // namespace vorlet
