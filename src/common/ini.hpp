#pragma once
// Sectioned INI store that keeps the layout of a file: section and option order, comments
// and blank lines (as options of their own). "global" holds what stands before the first
// header and is written without a header. Save replaces the file atomically.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace common {

class Section {
  public:
    explicit Section(std::string name) : fqn_(std::move(name)) {}

    std::string Name() const;
    // The option's value, "" when absent.
    std::string ValueOf(const std::string& name) const;
    // Sets the option and returns its previous value ("" when new); new names go last.
    std::string Add(const std::string& name, const std::string& value);
    // Header line (none for "global") and one "name=value" line per ordered option.
    std::string String() const;

  private:
    friend class Configuration;
    friend Result<std::shared_ptr<class Configuration>> ReadIni(const std::string& path);
    std::string fqn_;
    mutable std::shared_mutex mutex_;  // guards options_ and orderedOptions_
    std::unordered_map<std::string, std::string> options_;
    std::vector<std::string> orderedOptions_;
};

class Configuration {
  public:
    // The first section of that name, or the error "Unable to find <name>".
    Result<Section*> GetSection(const std::string& name) const;
    // All sections of that name in file order; with "" every section, grouped by name.
    Result<std::vector<Section*>> Sections(const std::string& name) const;
    std::string String() const;
    const std::string& FilePath() const { return filePath_; }

  private:
    friend Result<std::shared_ptr<Configuration>> ReadIni(const std::string& path);
    friend Status Save(Configuration& configuration, const std::string& path);
    std::vector<Section*> AllSectionsLocked() const;

    std::string filePath_;
    mutable std::shared_mutex mutex_;  // guards sections_ and orderedSections_
    std::map<std::string, std::vector<std::unique_ptr<Section>>> sections_;
    std::vector<std::string> orderedSections_;
};

// Reads the file; a missing file is created empty.
Result<std::shared_ptr<Configuration>> ReadIni(const std::string& path);
Status Save(Configuration& configuration, const std::string& path);

}  // namespace common
