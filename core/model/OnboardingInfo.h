/*
 * Carries onboarding progress as plain values that decode fills and encode writes back under the
 * same keys.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// The signed-in member's onboarding progress.
struct OnboardingInfo {
    std::string status;
    std::optional<std::string> currentStep;
    std::string role;
    std::int64_t stepsCompleted;
    // decode neither rejects zero here nor compares this with stepsCompleted, so check it before
    // dividing to get a fraction.
    std::int64_t stepsTotal;
    std::int64_t postOnboardingInteractions;

    static OnboardingInfo decode(const platform::ObjectReader& reader);
    static OnboardingInfo fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
