// BRIVEL_TEST_WAIT_SCALE: how many times longer the tests wait for what they wait to become ready, on a
// machine slower or busier than usual. The native tests, their CTest limits and the scripts read it by the
// same rule: unset or empty is 1, anything but a whole number from 1 to 100 stops the run rather than letting
// it go on with limits nobody asked for (a negative or zero time-out, or silently none at all).
export function readWaitScale(text: string | undefined): number {
  if (text === undefined || text === "") return 1;
  if (!/^[1-9][0-9]*$/.test(text) || Number(text) > 100) {
    throw new Error(`BRIVEL_TEST_WAIT_SCALE must be a whole number from 1 to 100, not "${text}"`);
  }
  return Number(text);
}
