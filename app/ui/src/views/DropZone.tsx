import { CloudUpload, File, Folder, FolderOpen, X } from "lucide-react";
import { formatSize } from "../lib/format";
import type { Chosen } from "../lib/types";
import { Button, cx } from "../components/ui";

interface Props {
  hint: string;
  highlighted: boolean;
  chosen: Chosen[];
  onChoose: (folders: boolean) => void;
  onRemove: (path: string) => void;
}

/** Where files are dropped or chosen, with the list of what was chosen so far. */
export function DropZone({ hint, highlighted, chosen, onChoose, onRemove }: Props) {
  return (
    <section
      aria-label="Files to send"
      data-dragging={highlighted ? "true" : undefined}
      className={cx(
        "rounded-card border-2 border-dashed p-6 transition-colors",
        highlighted ? "border-brand bg-brand-tint" : "border-border bg-bg",
      )}
    >
      <div className="flex flex-col items-center gap-3 text-center">
        <span
          className={cx(
            "inline-flex size-12 items-center justify-center rounded-tile transition-colors",
            highlighted ? "bg-bg text-brand" : "bg-brand-tint text-brand",
          )}
          aria-hidden="true"
        >
          <CloudUpload size={26} />
        </span>
        <div>
          <p className="text-[15px] font-semibold">Drop files or folders here</p>
          <p className="text-text-muted">{hint}</p>
        </div>
        <div className="flex gap-2">
          <Button icon={File} onClick={() => onChoose(false)}>
            Choose files
          </Button>
          <Button icon={FolderOpen} onClick={() => onChoose(true)}>
            Choose folder
          </Button>
        </div>
      </div>

      {chosen.length > 0 && (
        <ul className="mt-5 flex max-h-32 flex-wrap gap-2 overflow-y-auto" aria-label="Chosen files and folders">
          {chosen.map((item) => (
            <li
              key={item.path}
              className="flex h-8 max-w-full items-center gap-1.5 rounded-control bg-bg-muted pr-1 pl-2.5 text-[13px]"
            >
              {item.isFolder ? (
                <Folder size={14} className="shrink-0 text-icon" aria-hidden="true" />
              ) : (
                <File size={14} className="shrink-0 text-icon" aria-hidden="true" />
              )}
              <span className="max-w-[16rem] truncate" title={item.path}>
                {item.name}
              </span>
              <span className="shrink-0 text-text-muted">{item.isFolder ? "folder" : formatSize(item.size)}</span>
              <button
                type="button"
                aria-label={`Remove ${item.name}`}
                title={`Remove ${item.name}`}
                onClick={() => onRemove(item.path)}
                className="inline-flex size-6 shrink-0 items-center justify-center rounded-full text-text-muted hover:bg-border hover:text-text"
              >
                <X size={13} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
