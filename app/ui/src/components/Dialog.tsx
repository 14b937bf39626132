import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { X } from "lucide-react";
import { IconButton } from "./ui";

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

// WebKit, which the desktop shell uses, does not focus a button that is
// clicked, so the control that opened a dialog is not always the focused
// element. The last control pressed stands in for it then.
let lastPressed: Element | null = null;
document.addEventListener(
  "pointerdown",
  (event) => {
    lastPressed = event.target instanceof Element ? event.target.closest(FOCUSABLE) : null;
  },
  true,
);

/** The control that opened a dialog being rendered now. */
function opener(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastPressed instanceof HTMLElement && lastPressed.isConnected ? lastPressed : null;
}

/**
 * A centred card over the scrim. Escape and the cross close it; focus stays
 * inside while it is open and returns to where it was afterwards.
 */
export function Dialog({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  // Taken while rendering for the first time: by the time effects run, a field
  // marked autoFocus has already taken the focus.
  const [before] = useState(opener);

  useEffect(() => {
    const node = panel.current;
    if (node && !node.contains(document.activeElement)) {
      const first = node.querySelector<HTMLElement>("[autofocus], [data-autofocus]") ?? node.querySelector<HTMLElement>(FOCUSABLE);
      (first ?? node).focus();
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onCloseRef.current();
      } else if (event.key === "Tab" && node) {
        const items = [...node.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (items.length === 0) {
          event.preventDefault();
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        const active = document.activeElement;
        if (!node.contains(active) || active === node) {
          event.preventDefault();
          (event.shiftKey ? last : first).focus();
        } else if (event.shiftKey && active === first) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && active === last) {
          event.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      if (before?.isConnected) before.focus();
    };
  }, [before]);

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-scrim p-6">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="w-full max-w-[28rem] rounded-card border border-border bg-bg p-6 shadow-dialog focus:outline-none"
      >
        <div className="mb-3 flex items-start justify-between gap-4">
          <h2 id={titleId} className="pt-1.5 text-[17px] leading-snug font-semibold">
            {title}
          </h2>
          <IconButton label="Close dialog" icon={X} size={36} onClick={() => onCloseRef.current()} className="-mt-1 -mr-2" />
        </div>
        {children}
      </div>
    </div>
  );
}
