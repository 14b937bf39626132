import { useCallback, useState } from "react";
import { api } from "../lib/api";
import { mergeChosen, removeChosen } from "../lib/chosen";
import { errorText } from "../lib/errors";
import type { Chosen } from "../lib/types";

/** What a screen that sends keeps: the chosen items and the last error of choosing or sending. */
export function useSendState(reloadTransfers: () => Promise<void>) {
  const [chosen, setChosen] = useState<Chosen[]>([]);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);

  const add = useCallback((items: Chosen[]) => setChosen((list) => mergeChosen(list, items)), []);
  const remove = useCallback((path: string) => setChosen((list) => removeChosen(list, path)), []);

  const choose = useCallback(
    async (folders: boolean) => {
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
      await reloadTransfers();
    },
    [reloadTransfers],
  );

  return { chosen, error, setError, sending, add, remove, choose, start };
}
