/** The job number of the toast page's query, or null when it is not a whole number. */
export function toastJobId(param: string | null): number | null {
  if (param === null || !/^\d+$/.test(param.trim())) return null;
  const id = Number(param.trim());
  return Number.isSafeInteger(id) ? id : null;
}
