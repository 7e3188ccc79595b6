#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema/rule.hpp"
#include "signals/models.hpp"

// Which routing rule applies to a request: the first rule, in the engine's order, whose
// conditions hold over the request's signal results. Stateless; nothing here fails.
namespace plovrek::routing::rule_matcher {

using ResultMap = std::map<std::string, signals::SignalEvaluationResult>;

const config::schema::RoutingRule* find_first_match_in_ordered(
    const std::vector<config::schema::RoutingRule>& rules,
    const signals::SignalEvaluationCollection& signals);

bool rule_matches(const config::schema::RoutingRule& rule,
                  const signals::SignalEvaluationCollection& signals);

bool condition_matches(const config::schema::RuleCondition& condition, const ResultMap& results);

// Whether `expected` equals one of the text fields that the signal's kind lists in
// signals/kinds.hpp (a list field item by item, each trimmed): a "matches" item for a keyword
// signal, "domain" or an "mmlu_categories" item for a domain signal, "detected_language" for a
// language signal; never for a kind without text fields.
bool string_equals_for_signal(std::string_view signal_key,
                              const std::map<std::string, std::string>& metadata,
                              std::string_view expected);

}  // namespace plovrek::routing::rule_matcher
