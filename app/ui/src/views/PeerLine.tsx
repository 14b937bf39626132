/**
 * What moved and with whom: "<what> from <peer>" or "<what> to <peer>". A
 * long name is cut before the peer's is, so the other side stays readable;
 * the line unfolds whole while it has the keyboard focus.
 */
export function PeerLine({ what, incoming, peer, tooltip }: { what: string; incoming: boolean; peer: string; tooltip: string }) {
  return (
    <p className="group flex min-w-0 items-baseline rounded-[4px] font-medium focus:block" title={tooltip} tabIndex={0}>
      <span className="min-w-0 truncate group-focus:wrap-anywhere group-focus:whitespace-normal">{what}</span>
      <span className="shrink-0 font-normal whitespace-pre text-text-muted">{` ${incoming ? "from" : "to"} `}</span>
      <span className="max-w-[45%] min-w-0 shrink-0 truncate group-focus:wrap-anywhere group-focus:whitespace-normal">
        {peer}
      </span>
    </p>
  );
}
