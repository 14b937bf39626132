import { useState } from "react";
import { Check, Copy, Pencil } from "lucide-react";
import { api } from "../lib/api";
import { groupDigits, withoutSpaces } from "../lib/format";
import { useCopied, usePoll } from "../lib/hooks";
import type { Edition } from "../lib/types";
import { Button, Card, IconButton, StatusDot } from "../components/ui";
import { PasswordDialog } from "./client/PasswordDialog";

export const THIS_PC_PERIOD_MS = 3000;

/** This PC's ID (and, on a client, its connection password) to hand to the other side. */
export function ThisPcCard({ edition }: { edition: Edition }) {
  const thisPc = usePoll(api.thisPc, THIS_PC_PERIOD_MS);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [bothCopied, copyBoth] = useCopied();
  const [idCopied, copyId] = useCopied();
  const [passwordCopied, copyPassword] = useCopied();
  const client = edition === "client";

  if (!thisPc.value) {
    return <div className="h-[104px] animate-pulse rounded-card border border-border bg-bg-muted" aria-busy="true" aria-label="This PC" />;
  }

  const { deviceId, connectionPassword, name, connected } = thisPc.value;
  const groupedPassword = groupDigits(connectionPassword);
  const status = connected
    ? client
      ? `${name} is ready to receive files`
      : `${name} is online`
    : "Durezuding to the server…";

  return (
    <Card aria-label="This PC" role="region">
      <div className="flex items-center justify-between gap-3">
        <p className="flex min-w-0 items-center gap-2 text-[13px] text-text-muted">
          <StatusDot state={connected ? "online" : "away"} />
          <span className="truncate">{status}</span>
        </p>
        {client && (
          <Button
            icon={bothCopied ? Check : Copy}
            disabled={!deviceId}
            onClick={() => copyBoth(`Brivel Ruzuror\nID: ${deviceId}\nDurezudion password: ${groupedPassword}`)}
          >
            {bothCopied ? "Copied" : "Copy both"}
          </Button>
        )}
      </div>

      <div className="mt-4 flex flex-wrap gap-x-12 gap-y-4">
        <div className="min-w-0">
          <p className="text-[13px] text-text-muted">{client ? "This PC’s ID" : "Your ID"}</p>
          <div className="mt-0.5 flex items-center gap-1.5">
            <span className="font-mono text-[28px] leading-tight font-semibold tracking-wide selectable" data-testid="device-id">
              {deviceId || "··· ··· ···"}
            </span>
            <IconButton
              label={idCopied ? "Copied" : "Copy ID"}
              icon={idCopied ? Check : Copy}
              disabled={!deviceId}
              onClick={() => copyId(withoutSpaces(deviceId))}
            />
          </div>
        </div>

        {client && (
          <div className="min-w-0">
            <p className="text-[13px] text-text-muted">Durezudion password</p>
            <div className="mt-0.5 flex items-center gap-1.5">
              <span className="font-mono text-[28px] leading-tight font-semibold tracking-wide selectable" data-testid="connection-password">
                {groupedPassword}
              </span>
              <IconButton
                label={passwordCopied ? "Copied" : "Copy password"}
                icon={passwordCopied ? Check : Copy}
                disabled={!connectionPassword}
                onClick={() => copyPassword(withoutSpaces(connectionPassword))}
              />
              <IconButton label="Change password" icon={Pencil} onClick={() => setDialogOpen(true)} />
            </div>
          </div>
        )}
      </div>

      <p className="mt-3 text-[12px] text-text-muted">
        {client ? "Give these two numbers to your admin." : "A client needs this ID and the secure PIN you give it."}
      </p>

      {dialogOpen && (
        <PasswordDialog
          onClose={() => {
            setDialogOpen(false);
            void thisPc.reload();
          }}
        />
      )}
    </Card>
  );
}
