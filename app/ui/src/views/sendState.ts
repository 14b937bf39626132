import { useCallback, useRef, useState } from "react";
import { api } from "../lib/api";
import { mergeChosen, removeChosen } from "../lib/chosen";
import { errorText } from "../lib/errors";
import type { Polled } from "../lib/hooks";
import type { Chosen, Job } from "../lib/types";

/**
 * What a screen that sends keeps: the chosen items, the last error of choosing
 * or sending, and, after a send, the jobs that were listed before it, so that
 * the transfers list can bring the new one into view.
 */
export function useSendState(transfers: Polled<Job[]>) {
  const [chosen, setChosen] = useState<Chosen[]>([]);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const [jobsBeforeSend, setJobsBeforeSend] = useState<ReadonlySet<number> | null>(null);
  const jobs = useRef(transfers.value);
  jobs.current = transfers.value;
  const reloadTransfers = transfers.reload;

  const add = useCallback((items: Chosen[]) => setChosen((list) => mergeChosen(list, items)), []);
  const remove = useCallback((path: string) => setChosen((list) => removeChosen(list, path)), []);

  const choose = useCallback(
    async (folders: boolean) => {
      setError("");
      try {
        add(await api.browse(folders));
      } catch (e) {
        setError(errorText(e));
      }
    },
    [add],
  );

  /**
   * Sends items to places. Items from the chosen list leave it once `send`
   * succeeds; items dropped straight onto a place leave the list alone.
   */
  const start = useCallback(
    async (placeIds: string[], items: Chosen[], fromChosen: boolean) => {
      setError("");
      setSending(true);
      const listed = new Set((jobs.current ?? []).map((job) => job.id));
      try {
        await api.send(placeIds, items.map((item) => item.path));
      } catch (e) {
        setError(errorText(e));
        return;
      } finally {
        setSending(false);
      }
      if (fromChosen) {
        const sent = new Set(items.map((item) => item.path));
        setChosen((list) => list.filter((item) => !sent.has(item.path)));
      }
      setJobsBeforeSend(listed);
      await reloadTransfers();
    },
    [reloadTransfers],
  );

  /** The transfers list has shown the new job. */
  const revealed = useCallback(() => setJobsBeforeSend(null), []);

  return { chosen, error, setError, sending, add, remove, choose, start, jobsBeforeSend, revealed };
}
