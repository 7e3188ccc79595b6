/*
 * Two pairs of prompt texts for the preference model: the plain pair asks for a route alone, the
 * scored pair also for a runner-up and a score for each. A system prompt and the user template of
 * the same pair describe the same JSON keys, so they belong together, and a key renamed in one has
 * to be renamed in the other. The templates contain literal JSON braces beside the placeholders,
 * so a brace-based formatter such as fmt would not accept them. Because the conversation is filled
 * in last, placeholder-like words inside it are not substituted again.
 */
#pragma once

#include <string_view>

// The texts the preference model is given. The user templates hold three placeholders,
// "{routes}", "{route_names}" and "{conversation}", filled in that order by plain substitution.
namespace plovrek::signals::preference_classifier {

// The key named here is the one the plain user template shows in its final line.
inline constexpr std::string_view kPlainSystemPrompt =
    R"(You are a routing classifier. Output ONLY a JSON object like {"route":"..."} with no extra text. The route value must be copied verbatim from the allowed route names; never invent a route or use words from the user's message.)";

// The numbers show the form of the answer, decimals without quotes.
inline constexpr std::string_view kScoredSystemPrompt =
    R"(You are a routing classifier. Output ONLY a JSON object like {"route":"...","score":0.9,"second_route":"...","second_score":0.4} with no extra text. The route and second_route values MUST be copied verbatim from the allowed route names; never invent a route or use words from the user's message.)";

// Adjacent literals join into one text. Raw literals carry the lines with JSON quotes, and since
// they end without a line break, each "\n" after them is written separately.
inline constexpr std::string_view kPlainUserPromptTemplate =
    "You are a helpful assistant designed to find the best suited route.\n"
    "You are provided with route description within <routes></routes> XML tags:\n"
    "<routes>\n"
    "{routes}\n"
    "</routes>\n"
    "\n"
    R"(The "route" value MUST be exactly one of these names, copied verbatim: {route_names}. Do NOT invent a route name and do NOT use words from the conversation as a route. If none apply, use "other".)"
    "\n"
    "\n"
    "<conversation>\n"
    "{conversation}\n"
    "</conversation>\n"
    "\n"
    "Your task is to decide which route is best suit with user intent on the conversation in "
    "<conversation></conversation> XML tags. Follow the instruction:\n"
    R"(1. If the latest intent from user is irrelevant or user intent is full filled, response with other route {"route": "other"}.)"
    "\n"
    "2. You must analyze the route descriptions and find the best match route for user latest "
    "intent.\n"
    "3. You only response the name of the route that best matches the user's request, use the "
    "exact name in the <routes></routes>.\n"
    "Return ONLY the JSON in the exact format:\n"
    R"({"route":"route_name"})";

// Differs from the plain template in the names rule, in steps 1 and 3 and in the final JSON shape.
// Step 1 refers to the same JSON format instead of showing a route-only object, which would
// contradict the four-key answer.
inline constexpr std::string_view kScoredUserPromptTemplate =
    "You are a helpful assistant designed to find the best suited route.\n"
    "You are provided with route description within <routes></routes> XML tags:\n"
    "<routes>\n"
    "{routes}\n"
    "</routes>\n"
    "\n"
    R"(The "route" and "second_route" values MUST be exactly one of these names, copied verbatim: {route_names}. Do NOT invent a route name and do NOT use words from the conversation as a route. If none apply, use "other".)"
    "\n"
    "\n"
    "<conversation>\n"
    "{conversation}\n"
    "</conversation>\n"
    "\n"
    "Your task is to decide which route is best suit with user intent on the conversation in "
    "<conversation></conversation> XML tags. Follow the instruction:\n"
    R"(1. If the latest intent from user is irrelevant or user intent is full filled, choose the "other" route (same JSON format).)"
    "\n"
    "2. You must analyze the route descriptions and find the best match route for user latest "
    "intent.\n"
    "3. Score the best and second-best matching routes from 0.0 to 1.0, use the exact route names "
    "in the <routes></routes>.\n"
    "Return ONLY the JSON in the exact format:\n"
    R"({"route":"best_route_name","score":0.9,"second_route":"second_best_route_name","second_score":0.4})";

}  // namespace plovrek::signals::preference_classifier
