export function OnboardingFlow() {
  return <div>OnboardingFlow</div>;
}
