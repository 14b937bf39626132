import type { MouseEvent, ReactNode } from "react";
import { Minus, Square, X } from "lucide-react";
import { windowControl } from "../lib/windowControl";
import { cx } from "../components/ui";

/** The window's own title bar: a drag region with the product name and the window buttons. */
export function TitleBar({ edition }: { edition: string | undefined }) {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || (event.target as Element).closest("button")) return;
    if (event.detail === 2) {
      void windowControl("toggleMaximize");
      return;
    }
    void windowControl("startDragging");
  };

  return (
    <header
      className="flex h-10 shrink-0 items-center border-b border-divider bg-bg"
      onMouseDown={onMouseDown}
      data-drag-region=""
    >
      <div className="flex min-w-0 flex-1 items-center gap-2.5 pl-4">
        <span className="size-4 shrink-0 rounded-full bg-brand" aria-hidden="true" />
        <span className="truncate text-[13px] font-semibold tracking-tight">
          Brivel <span className="text-brand">Ruzuror</span>
          {edition !== undefined && (
            <span className="font-normal text-text-muted">{edition === "admin" ? " Admin" : " Client"}</span>
          )}
        </span>
      </div>
      <div className="flex h-full">
        <WindowButton label="Minimize" onClick={() => void windowControl("minimize")}>
          <Minus size={16} aria-hidden="true" />
        </WindowButton>
        <WindowButton label="Maximize" onClick={() => void windowControl("toggleMaximize")}>
          <Square size={13} aria-hidden="true" />
        </WindowButton>
        <WindowButton label="Close" close onClick={() => void windowControl("close")}>
          <X size={17} aria-hidden="true" />
        </WindowButton>
      </div>
    </header>
  );
}

function WindowButton({ label, close, onClick, children }: { label: string; close?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className={cx(
        "inline-flex h-10 w-11 items-center justify-center text-icon transition-colors",
        close ? "hover:bg-brand hover:text-on-brand" : "hover:bg-bg-muted",
      )}
    >
      {children}
    </button>
  );
}
