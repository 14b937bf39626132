import {
  forwardRef,
  useId,
  type ButtonHTMLAttributes,
  type HTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type Ref,
} from "react";
import type { LucideIcon } from "lucide-react";
import { filterNumberInput } from "../lib/format";

function cx(...parts: Array<string | false | null | undefined>): string {
  return parts.filter(Boolean).join(" ");
}
export { cx };

type Look = "primary" | "secondary" | "ghost";
type Size = "main" | "toolbar";

const LOOKS: Record<Look, string> = {
  primary: "bg-brand text-on-brand hover:enabled:bg-brand-hover",
  secondary: "border border-border bg-bg text-text hover:enabled:bg-bg-subtle",
  ghost: "bg-transparent text-text hover:enabled:bg-bg-subtle",
};

const SIZES: Record<Size, string> = {
  main: "h-12 px-5 text-[15px]",
  toolbar: "h-9 px-3.5",
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  look?: Look;
  size?: Size;
  icon?: LucideIcon;
}

export function Button({ look = "secondary", size = "toolbar", icon: Icon, className, children, type, ...rest }: ButtonProps) {
  return (
    <button
      type={type ?? "button"}
      className={cx(
        "inline-flex shrink-0 items-center justify-center gap-2 rounded-control font-medium whitespace-nowrap transition-colors",
        "disabled:cursor-not-allowed disabled:opacity-45",
        LOOKS[look],
        SIZES[size],
        className,
      )}
      {...rest}
    >
      {Icon && <Icon size={size === "main" ? 18 : 16} aria-hidden="true" />}
      {children}
    </button>
  );
}

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  label: string;
  icon: LucideIcon;
  size?: 40 | 36 | 24;
  iconSize?: number;
}

/** A square button that shows only an icon; `label` names it for everyone. */
export function IconButton({ label, icon: Icon, size = 36, iconSize, className, type, ...rest }: IconButtonProps) {
  const box = size === 40 ? "size-10" : size === 36 ? "size-9" : "size-6";
  return (
    <button
      type={type ?? "button"}
      aria-label={label}
      title={label}
      className={cx(
        "inline-flex shrink-0 items-center justify-center rounded-tile text-icon transition-colors",
        "hover:enabled:bg-bg-muted disabled:cursor-not-allowed disabled:opacity-40",
        box,
        className,
      )}
      {...rest}
    >
      <Icon size={iconSize ?? (size === 24 ? 14 : 18)} aria-hidden="true" />
    </button>
  );
}

export function Card({
  className,
  children,
  ...rest
}: { className?: string; children: ReactNode; ref?: Ref<HTMLDivElement> } & HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={cx("rounded-card border border-border bg-bg p-5 shadow-card", className)} {...rest}>
      {children}
    </div>
  );
}

export function IconTile({ icon: Icon, className, size = 40 }: { icon: LucideIcon; className?: string; size?: 40 | 36 }) {
  return (
    <span
      className={cx(
        "inline-flex shrink-0 items-center justify-center rounded-tile bg-brand-tint text-brand",
        size === 40 ? "size-10" : "size-9",
        className,
      )}
      aria-hidden="true"
    >
      <Icon size={size === 40 ? 20 : 18} />
    </span>
  );
}

/** An error line: brand colour, announced as an alert. Renders nothing without a text. */
export function Alert({ text, className }: { text: string; className?: string }) {
  if (!text) return null;
  return (
    <p role="alert" className={cx("text-[13px] text-brand selectable", className)}>
      {text}
    </p>
  );
}

export type DotState = "online" | "away" | "offline";

export function StatusDot({ state }: { state: DotState }) {
  const colour = state === "online" ? "bg-success" : state === "away" ? "bg-warning" : "bg-offline";
  return <span role="img" aria-label={state} title={state} className={cx("inline-block size-2 shrink-0 rounded-full", colour)} />;
}

const INPUT =
  "h-12 w-full rounded-control border border-border bg-bg px-3.5 text-text placeholder:text-text-muted/70 " +
  "transition-colors hover:border-text-muted/40 focus:border-brand focus:outline-none focus-visible:outline-none focus:ring-3 focus:ring-brand/15";

interface FieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value"> {
  label: string;
  value: string;
  onChange: (value: string) => void;
}

/** A labelled text input. */
export const TextField = forwardRef<HTMLInputElement, FieldProps>(function TextField(
  { label, value, onChange, className, ...rest },
  ref,
) {
  const id = useId();
  return (
    <div className={cx("flex min-w-0 flex-col gap-1.5", className)}>
      <label htmlFor={id} className="text-[13px] font-medium text-text">
        {label}
      </label>
      <input ref={ref} id={id} className={INPUT} value={value} onChange={(e) => onChange(e.target.value)} {...rest} />
    </div>
  );
});

/** A labelled field for IDs, passwords and PINs: digits, blanks and "-" only. */
export const NumberField = forwardRef<HTMLInputElement, FieldProps>(function NumberField(
  { label, value, onChange, className, ...rest },
  ref,
) {
  const id = useId();
  return (
    <div className={cx("flex min-w-0 flex-col gap-1.5", className)}>
      <label htmlFor={id} className="text-[13px] font-medium text-text">
        {label}
      </label>
      <input
        ref={ref}
        id={id}
        type="text"
        inputMode="numeric"
        autoComplete="off"
        autoCorrect="off"
        spellCheck={false}
        className={cx(INPUT, "font-mono text-[17px] tracking-wide")}
        value={value}
        onChange={(e) => onChange(filterNumberInput(e.target.value))}
        {...rest}
      />
    </div>
  );
});

export function Switch({ checked, onChange, label, disabled }: { checked: boolean; onChange: (value: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cx(
        "relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:opacity-50",
        checked ? "bg-brand" : "bg-bg-muted ring-1 ring-border ring-inset",
      )}
    >
      <span
        aria-hidden="true"
        className={cx(
          "inline-block size-5 rounded-full bg-bg shadow-card ring-1 ring-border transition-transform",
          checked ? "translate-x-[22px]" : "translate-x-0.5",
        )}
      />
    </button>
  );
}
