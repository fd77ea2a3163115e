/*
 * Maps onboarding progress between JSON and the struct, with fromJson and toJson as thin wrappers
 * around decode and encode. Only current_step may be absent; a reply without one of the other five
 * keys fails to decode.
 */
#include "core/model/OnboardingInfo.h"

namespace tessaline::core {

OnboardingInfo OnboardingInfo::decode(const platform::ObjectReader& reader) {
    // The three counts share one type and are placed by position, so exchanging two of them
    // compiles and silently misreports progress.
    return OnboardingInfo{
        reader.string("status"),     reader.optionalString("current_step"),
        reader.string("role"),       reader.int64("steps_completed"),
        reader.int64("steps_total"), reader.int64("post_onboarding_interactions"),
    };
}

OnboardingInfo OnboardingInfo::fromJson(const platform::Json& json,
                                        const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void OnboardingInfo::encode(platform::ObjectWriter& writer) const {
    writer.set("status", status);
    writer.set("current_step", currentStep);
    writer.set("role", role);
    writer.set("steps_completed", stepsCompleted);
    writer.set("steps_total", stepsTotal);
    writer.set("post_onboarding_interactions", postOnboardingInteractions);
}

platform::Json OnboardingInfo::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
